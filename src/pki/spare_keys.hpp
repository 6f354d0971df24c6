// RSA keys made in advance. A 2048-bit key costs a tenth of a second of a
// processor or more; a program that starts many servers in a row (the test
// suite) makes its keys once and hands them over, through the data folder
// or within the process. Each spare key is given out once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pki/cert.hpp"

namespace kelb::pki {

// In the data folder, read and removed when the folder's authority opens.
inline constexpr const char* kSpareKeysFile = "spare-keys.pem";
// At most this many spares are held.
inline constexpr size_t kMaxSpareKeys = 256;

// The 2048-bit RSA keys among the unencrypted PEM blocks of text; other
// blocks and keys are skipped.
std::vector<PrivateKey> ParseSpareRSAKeys(std::string_view text);

// Adds keys to the spares that a new 2048-bit RSA key is taken from first,
// up to kMaxSpareKeys.
void AddSpareRSAKeys(std::vector<PrivateKey> keys);

// Called once, when a spare is first asked for: the keys it returns are
// added then (a test program installs it, so that a run that needs no key
// does not read its file).
void SetSpareRSAKeyLoader(std::function<std::vector<PrivateKey>()> load);

// One spare off the list; nullopt when none is left.
std::optional<PrivateKey> TakeSpareRSAKey();

// Adds the keys of file to the spares and removes it; a missing file adds
// none. The file must belong to this user and be readable by it alone.
Status LoadSpareRSAKeys(const std::filesystem::path& file);

}  // namespace kelb::pki
