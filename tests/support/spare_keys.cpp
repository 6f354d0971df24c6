// Every test program takes its 2048-bit RSA keys from the pool the build
// makes once (test-keys.pem in the build folder): each key at most once in
// the process, and the kelb-tak programs it starts on a new data folder get
// a few of them there, so that no two servers of one test share a key. When
// the pool runs out, keys are made as usual. Tests of key generation itself
// ask for other sizes or call OpenSSL directly.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/proc.hpp"
#include "pki/ca.hpp"
#include "pki/cert.hpp"
#include "pki/files.hpp"
#include "pki/spare_keys.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;

// Keys a first start of the program uses: the authority, the server, the
// self-test certificate, and one more.
constexpr int kForAChild = 4;

void giveSpareKeys(const std::string& dataDir) {
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec) ||
      fs::exists(fs::path(dataDir) / kelb::pki::kCertsDir / kelb::pki::kCAKeyFile, ec))
    return;
  std::string pem;
  for (int i = 0; i < kForAChild; ++i) {
    auto key = kelb::pki::TakeSpareRSAKey();
    if (!key) break;
    if (auto text = kelb::pki::KeyPEM(*key)) pem += *text;
  }
  if (pem.empty()) return;
  (void)kelb::pki::WriteFileAtomic(fs::path(dataDir) / kelb::pki::kSpareKeysFile, pem, 0600);
}

const bool installed = [] {
  kelb::pki::SetSpareRSAKeyLoader([] {
    auto text = kelb::pki::ReadFile(::kelb::testing::BinaryDir() + "/test-keys.pem");
    return text ? kelb::pki::ParseSpareRSAKeys(*text) : std::vector<kelb::pki::PrivateKey>{};
  });
  kelb::testing::BeforeDataFolderRun() = giveSpareKeys;
  return true;
}();

}  // namespace
