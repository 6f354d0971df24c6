// The server's certificate authority and the certificates it keeps and issues.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/ca.hpp"
#include "pki/cert.hpp"
#include "pki/issue.hpp"
#include "pki/log.hpp"

namespace kelb::pki {

// The settings of `certificates` that shape new certificates and PKCS#12 files.
struct Options {
  std::string organization = "KELB TAK";
  std::string unit = "KELB TAK";
  std::string password = "plumfern";  // of every PKCS#12 file handed out
  int keyBits = 2048;                 // CA and server keys
  int clientDays = 730;
  int serverDays = 825;
};

// Everything the server certificate must name.
struct ServerNames {
  std::string address;
  std::string name;
  std::vector<std::string> extraNames;
  std::string acmeDomain;
  std::vector<std::string> machineAddresses;  // the machine's own interface addresses
};

struct CertNames {
  std::vector<std::string> dns;  // lower case
  std::vector<std::string> ips;  // canonical text form
};

// The names put into the server certificate: address, name, extra names, ACME domain
// and machine addresses, then 127.0.0.1, ::1 and localhost so that local tools can
// verify it. Texts that are neither an IP address nor a valid DNS name (such as a
// display name with spaces) are left out; duplicates are dropped.
CertNames ServerCertNames(const ServerNames& names);

// `certificates.external`: an outside CA that signs device certificates.
struct ExternalOptions {
  std::string mode;  // "certsrv" or "command" installs it; anything else removes it
  std::string url;
  std::string templateName;
  std::string username;
  std::string password;
  std::string command;
  std::vector<std::string> args;
  std::string chainPem;  // trusted for client certificates
  bool insecure = false;
};

// Every failure of an outside CA: the request is refused with it, and the own
// CA never signs in its place.
inline constexpr ErrorId ErrOutsideCA{"the outside certificate authority did not issue the certificate"};

// Signs device certificates somewhere else. subjectKey may hold only a public
// key; request is the PKCS#10 request in PEM when the key came with one (the
// signer makes its own otherwise, which needs the private key).
class ExternalSigner {
 public:
  virtual ~ExternalSigner() = default;
  // Returns the signed certificate, or an error whose text is the reason.
  virtual Result<Certificate> Sign(const PrivateKey& subjectKey, const CertTemplate& t,
                                   std::string_view requestPEM) = 0;
  virtual std::vector<Certificate> Chain() const = 0;
};

// A certificate with its chain (leaf first, then the CA) and private key.
struct TLSCert {
  std::vector<Certificate> chain;
  PrivateKey key;
  const Certificate& leaf() const { return chain.front(); }
};

struct ClientP12 {
  std::string p12;   // key, certificate and CA, protected by the certificate password
  Certificate cert;  // the issued certificate
};

class PKI {
 public:
  PKI(const PKI&) = delete;
  PKI& operator=(const PKI&) = delete;

  const pki::CA& CA() const { return ca_; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Applies changed `certificates` settings; a new password rebuilds the trust store.
  void SetOptions(const Options& o);
  Options GetOptions() const;

  // Installs (mode "certsrv" or "command") or removes the outside CA. Its chain joins
  // the client pool at once. Signing through it needs a signer (SetExternalSigner);
  // while an outside CA is configured without one, device certificates fail.
  // With a signer, both change at once, so no signing sees one without the other.
  void SetExternal(const ExternalOptions& o, std::shared_ptr<ExternalSigner> signer = nullptr);
  void SetExternalSigner(std::shared_ptr<ExternalSigner> signer);
  std::optional<ExternalOptions> External() const;

  // Keeps certs/server.pem and server.key while the certificate is signed by the CA,
  // names everything ServerCertNames gives, has more than 30 days left and matches the
  // key; otherwise issues, saves and installs a new one (options' serverDays).
  Status EnsureServer(const ServerNames& names);

  // The installed server certificate, or null. Cheap: asked at every TLS handshake.
  std::shared_ptr<const TLSCert> ServerCert() const;
  Certificate ServerLeaf() const;

  // certs/selftest.pem and selftest.key (common name "kelb-tak-selftest"), issued anew
  // for 365 days when missing, not signed by the CA, not matching, or with 7 days or
  // less left.
  Result<TLSCert> SelfTestCert();

  // A new RSA-2048 key and a client certificate for commonName, valid days (0 or
  // less: the options' clientDays), as PKCS#12 with the CA under the certificate
  // password.
  Result<ClientP12> NewClientP12(std::string_view commonName, int days);

  // Issues a client certificate for an existing public key (the seam for enrollment
  // from certificate requests; requestPEM is handed to an outside CA). With an outside
  // CA configured it alone signs: its failures, and a certificate for another key,
  // are ErrOutsideCA errors. A client certificate has the client-authentication
  // usage only: one that also served as a server certificate would let any
  // device pose as this server to a client that trusts the CA and skips the
  // host-name check.
  Result<Certificate> IssueClient(const PrivateKey& subjectKey, std::string_view commonName, int days,
                                  std::string_view requestPEM = {});
  // What issued device certificates chain up to: the outside CA's chain when one is
  // configured, else the own CA.
  std::vector<Certificate> IssuerChain() const;

  // PKCS#12 holding only the CA ("kelb-tak-ca"), under the certificate password; kept
  // as certs/truststore.p12 and reused while it still fits.
  Result<std::string> TrustStore();

  // The CA certificate and a configured outside CA's chain.
  std::vector<Certificate> ClientPool() const;
  // The same as a verification store, shared; rebuilt when the outside CA changes.
  StoreRef ClientStore() const;

  ~PKI();

 private:
  friend Result<std::shared_ptr<PKI>> OpenPKI(const std::filesystem::path&, const Options&,
                                              const ServerNames&, Logger);
  PKI(std::filesystem::path dir, pki::CA ca, Options o, Logger log);
  void rebuildStore();  // mu_ held for writing
  std::filesystem::path file(std::string_view name) const { return dir_ / name; }

  const std::filesystem::path dir_;
  const pki::CA ca_;
  const Logger log_;

  mutable std::shared_mutex mu_;
  Options opts_;
  std::shared_ptr<const TLSCert> server_;
  std::optional<ExternalOptions> external_;
  std::vector<Certificate> externalChain_;
  std::shared_ptr<ExternalSigner> signer_;
  StoreRef store_;
  std::string trust_;  // cached trust store
  std::string trustPassword_;

  std::mutex issueMu_;  // one writer of the files at a time
};

// Opens dataDir/certs: loads ca.pem and ca.key or, when neither exists, makes a new
// authority (RSA of keyBits); then EnsureServer. A failure stops the server's
// construction.
Result<std::shared_ptr<PKI>> OpenPKI(const std::filesystem::path& dataDir, const Options& options,
                                     const ServerNames& names, Logger log = {});

}  // namespace kelb::pki
