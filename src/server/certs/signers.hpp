// The outside certificate authorities that can sign device certificates in
// place of the server's own: Microsoft AD CS web enrollment ("certsrv") and
// any program ("command").
//
// The command signer runs `command` with `args` (no shell), with the request
// in PEM on its standard input and KELB_TAK_CN (the common name the
// certificate must carry) and KELB_TAK_DAYS (its validity in days) in its
// environment. It prints the certificate in PEM on standard output and exits
// with status 0; anything else is a refusal whose reason is the first line
// of its error output. It gets 30 seconds.
//
// The certsrv signer posts the request to <url>/certsrv/certfnsh.asp with
// the template as "CertificateTemplate:NAME", Basic or NTLM credentials, and
// fetches the issued certificate from <url>/certsrv/certnew.cer?ReqID=N&Enc=b64.
#pragma once

#include <memory>

#include "pki/pki.hpp"
#include "server/frame/log.hpp"

namespace kelb::server {

class HttpClient;

// The signer for the outside CA of o, or null when o installs none. A
// certsrv signer with insecure logs a warn line here, each time it is made.
std::shared_ptr<pki::ExternalSigner> MakeExternalSigner(const pki::ExternalOptions& o, const Logger& log,
                                                        std::shared_ptr<HttpClient> client = nullptr);

}  // namespace kelb::server
