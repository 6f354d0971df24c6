// Codecs of the federation version 2 messages other than the federated event
// (fed_event.hpp): blobs, identities, subscriptions with a server version,
// health, federate groups, ROL messages and tokens, with the provenance and
// hop counts sub-messages they share. Pure functions: nothing is kept,
// nothing given is changed, decoded values are copies.
//
// Encoders leave out empty texts and zero numbers and always write nested
// messages and repeated entries; decoders take fields in any order, skip
// unknown numbers, let the last occurrence of a single field win and append
// repeated ones. Decoding errors are the three wire errors of wire.hpp, from
// any depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::takproto {

// One server that a federation message has passed.
struct Provenance {
  std::string ServerID;
  std::string ServerName;
  bool operator==(const Provenance&) const = default;
};

// A payload of bytes: a file or DER certificate (type 1) or an image (2).
struct Blob {
  int64_t Type = 0;
  std::string Data;
  // When set, the bytes written in place of Data: one buffer that many
  // copies of a message share (never set by the reader).
  std::shared_ptr<const std::string> Shared;
  std::string Filename;
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string Description;
  std::vector<takproto::Provenance> Provenance;
  int64_t MaxHops = 0;
  int64_t CurrentHops = 0;
  bool operator==(const Blob&) const = default;
  std::string_view bytes() const { return Shared ? std::string_view(*Shared) : std::string_view(Data); }
};

// Who a federated server is (not the sign-in identity of a connection).
struct Identity {
  std::string Name;
  std::string UID;
  std::string Description;
  int64_t Type = 0;
  std::string ServerID;
  bool operator==(const Identity&) const = default;
};

struct ServerVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Branch;
  std::string Variant;
  bool operator==(const ServerVersion&) const = default;
};

struct ROL {
  std::string Program;
  std::vector<Blob> Payload;
  std::vector<std::string> Groups;
  std::vector<takproto::Provenance> Provenance;
  int64_t MaxHops = 0;
  int64_t CurrentHops = 0;
  bool operator==(const ROL&) const = default;
};

// A decoded subscription; Version is set exactly when field 3 occurred.
struct Subscription {
  takproto::Identity Identity;
  std::string Text;
  std::optional<ServerVersion> Version;
  bool operator==(const Subscription&) const = default;
};

// A decoded federate groups message; HasStatus tells whether the health part
// was present.
struct FederateGroups {
  int64_t Status = 0;
  bool HasStatus = false;
  std::vector<std::string> Groups;
  std::vector<takproto::Provenance> Provenance;
  int64_t MaxHops = 0;
  int64_t CurrentHops = 0;
  bool operator==(const FederateGroups&) const = default;
};

std::string MarshalBlob(const Blob& b);
Result<Blob> UnmarshalBlob(std::string_view in);

std::string MarshalIdentity(const Identity& id);
Result<Identity> UnmarshalIdentity(std::string_view in);

// version may be null: then field 3 is left out.
std::string MarshalSubscription(const Identity& id, std::string_view text, const ServerVersion* version);
Result<Subscription> UnmarshalSubscription(std::string_view in);

std::string MarshalHealth(int64_t status);
Result<int64_t> UnmarshalHealth(std::string_view in);

std::string MarshalFederateGroups(int64_t status, bool hasStatus, std::span<const std::string> groups,
                                  std::span<const Provenance> provenance, int64_t maxHops,
                                  int64_t currentHops);
Result<FederateGroups> UnmarshalFederateGroups(std::string_view in);

std::string MarshalROL(const ROL& rol);
Result<ROL> UnmarshalROL(std::string_view in);

std::string MarshalToken(std::string_view token);
Result<std::string> UnmarshalToken(std::string_view in);

// Shared with the federated event codec.
// One length-delimited field per element, each holding a provenance entry.
std::string& appendProvenance(std::string& b, uint64_t num, std::span<const Provenance> list);
// The hop counts as one field, or nothing when both are 0.
std::string& appendHops(std::string& b, uint64_t num, int64_t maxHops, int64_t currentHops);
// One length-delimited field per text, empty texts included (never packed).
std::string& appendRepeated(std::string& b, uint64_t num, std::span<const std::string> list);
// The sub-message body of a provenance entry and of hop counts.
std::string& appendProvenanceEntry(std::string& b, const Provenance& p);
std::string& appendHopCounts(std::string& b, int64_t maxHops, int64_t currentHops);
Result<Provenance> readProvenance(std::string_view in);
// (maximum hops, current hops); an absent count reads 0.
Result<std::pair<int64_t, int64_t>> readHops(std::string_view in);

}  // namespace kelb::takproto
