// The JSON form of the revocation report (members as the dashboard reads them).
#pragma once

#include <boost/json/object.hpp>

#include "revocation/checker.hpp"

namespace kelb::revocation {

// `crlFiles`, `ocsp`, `ocspResponder`, `strict` and `crls` (each entry: `file`,
// `issuer`, `thisUpdate`, `nextUpdate` left out when empty, `revoked`, `loaded`).
boost::json::object ToJSON(const Report& r);

}  // namespace kelb::revocation
