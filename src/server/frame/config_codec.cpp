// The JSON codec of the whole configuration, compiled here once for every
// user of config_json.hpp (which declares these instantiations extern). It
// is the heaviest code of the module, so it builds on its own, outside the
// unity batches: editing another configuration source does not recompile it.
#include "server/frame/config_json.hpp"

namespace kelb::json {
template Status detail::encodeValue<server::Config>(std::string&, const server::Config&);
template Status detail::decodeValue<server::Config>(Reader&, server::Config&);
template Status strict::check<server::Config>(Reader&, std::vector<std::string>&);
}  // namespace kelb::json
