/*
 * Turns the federation structs into protobuf wire bytes and back by hand, one encoder and decoder
 * per message. Encoders append numbered fields to a string; a nested message is first built in a
 * string of its own, because its length has to precede it. Decoders start from a default struct
 * and hand eachField a callback that stores the field numbers it knows. An error in a nested
 * message is returned from that callback and comes out of the outermost call, and the half-filled
 * struct is dropped. The field numbers of an encoder and its decoder must stay in step.
 */
#include "takproto/fed.hpp"

#include "takproto/wire.hpp"

namespace kelb::takproto {
namespace {

// Numbers arrive as varints, fixed64 or fixed32 and are taken as the 64-bit
// two's complement pattern; length-delimited ones read 0.
int64_t num(const Field& f) {
  // The cast keeps the bits, so a varint of 2^64 - 1 reads as -1.
  return static_cast<int64_t>(f.uint());
}

// Buffers for small sub-messages: one per encoder call, reused for each entry.
std::string& sub(std::string& s) {
  // Without the clear, the second entry would start with the bytes of the first.
  s.clear();
  return s;
}

}  // namespace

// Writes only the body, without tag or length; the caller wraps it with appendBytes. Returning b
// lets the call stand directly as that argument.
std::string& appendProvenanceEntry(std::string& b, const Provenance& p) {
  appendString(b, 1, p.ServerID);
  return appendString(b, 2, p.ServerName);
}

std::string& appendHopCounts(std::string& b, int64_t maxHops, int64_t currentHops) {
  appendInt(b, 1, maxHops);
  return appendInt(b, 2, currentHops);
}

std::string& appendProvenance(std::string& b, uint64_t n, std::span<const Provenance> list) {
  std::string s;
  // An entry with both texts empty still gives a field of length 0, so the number and order of
  // entries survive a round trip. The body is copied into b before the next pass clears s, hence
  // one buffer serves the whole list.
  for (const auto& p : list) appendBytes(b, n, appendProvenanceEntry(sub(s), p));
  return b;
}

std::string& appendHops(std::string& b, uint64_t n, int64_t maxHops, int64_t currentHops) {
  // Nothing is lost here, since readers start both counts at 0. With 5 and 0 the field is written
  // but holds only the maximum, and the current count again reads 0.
  if (maxHops == 0 && currentHops == 0) return b;
  std::string s;
  return appendBytes(b, n, appendHopCounts(s, maxHops, currentHops));
}

std::string& appendRepeated(std::string& b, uint64_t n, std::span<const std::string> list) {
  // appendBytes rather than appendString, which leaves out empty texts: "a", "", "b" must come
  // back as three entries, not two.
  for (const auto& t : list) appendBytes(b, n, t);
  return b;
}

Result<Provenance> readProvenance(std::string_view in) {
  Provenance p;
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num == 1) p.ServerID = f.str();
    if (f.num == 2) p.ServerName = f.str();
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return p;
}

Result<std::pair<int64_t, int64_t>> readHops(std::string_view in) {
  std::pair<int64_t, int64_t> h{0, 0};
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num == 1) h.first = num(f);
    if (f.num == 2) h.second = num(f);
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return h;
}

// ---- blob ----

std::string MarshalBlob(const Blob& b) {
  std::string out;
  // Shared wins whenever it is set, even if it points to an empty string; Data is then ignored.
  // The view points into b or its shared buffer and is used only during this call.
  const std::string_view data = b.bytes();
  // Only a size hint to avoid regrowing while large data is appended. Provenance is not counted,
  // so a long list may still make the string grow.
  out.reserve(data.size() + b.Filename.size() + b.Description.size() + 32);
  appendInt(out, 1, b.Type);
  appendString(out, 2, data);
  appendString(out, 3, b.Filename);
  appendInt(out, 4, b.Timestamp);
  appendString(out, 5, b.Description);
  appendProvenance(out, 6, b.Provenance);
  appendHops(out, 7, b.MaxHops, b.CurrentHops);
  return out;
}

Result<Blob> UnmarshalBlob(std::string_view in) {
  Blob b;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        b.Type = num(f);
        break;
      case 2:
        // The bytes land in Data even if the sender encoded them from Shared. Such a blob does not
        // compare equal to its source, because the defaulted comparison also compares the Shared
        // pointers.
        b.Data = f.str();
        break;
      case 3:
        b.Filename = f.str();
        break;
      case 4:
        b.Timestamp = num(f);
        break;
      case 5:
        b.Description = f.str();
        break;
      case 6: {
        auto p = readProvenance(f.bytes());
        if (!p) return std::unexpected(std::move(p.error()));
        b.Provenance.push_back(std::move(*p));
        break;
      }
      case 7: {
        // A repeated hops field replaces both counts and is not merged: after (5, 2), a second one
        // holding only maximum 3 gives (3, 0), as readHops starts from zeros.
        auto h = readHops(f.bytes());
        if (!h) return std::unexpected(std::move(h.error()));
        b.MaxHops = h->first;
        b.CurrentHops = h->second;
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return b;
}

// ---- identity and subscription ----

std::string MarshalIdentity(const Identity& id) {
  std::string out;
  appendString(out, 1, id.Name);
  appendString(out, 2, id.UID);
  appendString(out, 3, id.Description);
  appendInt(out, 4, id.Type);
  appendString(out, 5, id.ServerID);
  return out;
}

Result<Identity> UnmarshalIdentity(std::string_view in) {
  Identity id;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        id.Name = f.str();
        break;
      case 2:
        id.UID = f.str();
        break;
      case 3:
        id.Description = f.str();
        break;
      case 4:
        id.Type = num(f);
        break;
      case 5:
        id.ServerID = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return id;
}

std::string MarshalSubscription(const Identity& id, std::string_view text, const ServerVersion* version) {
  std::string out;
  // Written even when the identity is all defaults, then as an empty field 1.
  appendBytes(out, 1, MarshalIdentity(id));
  appendString(out, 2, text);
  // The pointer, not the content, decides: a version of all zeros and empty texts still writes an
  // empty field 3, so the reader can tell it from no version.
  if (version != nullptr) {
    std::string v;
    appendInt(v, 1, version->Major);
    appendInt(v, 2, version->Minor);
    appendInt(v, 3, version->Patch);
    appendString(v, 4, version->Branch);
    appendString(v, 5, version->Variant);
    appendBytes(out, 3, v);
  }
  return out;
}

namespace {
// An empty body is a valid version with zeros and empty texts, matching what MarshalSubscription
// writes for one.
Result<ServerVersion> readVersion(std::string_view in) {
  ServerVersion v;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        v.Major = num(f);
        break;
      case 2:
        v.Minor = num(f);
        break;
      case 3:
        v.Patch = num(f);
        break;
      case 4:
        v.Branch = f.str();
        break;
      case 5:
        v.Variant = f.str();
        break;
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return v;
}
}  // namespace

Result<Subscription> UnmarshalSubscription(std::string_view in) {
  Subscription s;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1: {
        auto id = UnmarshalIdentity(f.bytes());
        if (!id) return std::unexpected(std::move(id.error()));
        // The whole identity is replaced, so a second field 1 also resets texts that only the
        // first one carried.
        s.Identity = std::move(*id);
        break;
      }
      case 2:
        s.Text = f.str();
        break;
      case 3: {
        auto v = readVersion(f.bytes());
        if (!v) return std::unexpected(std::move(v.error()));
        s.Version = std::move(*v);
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return s;
}

// ---- health and federate groups ----

std::string MarshalHealth(int64_t status) {
  // Status 0 encodes to an empty string, which UnmarshalHealth reads back as 0.
  std::string out;
  return appendInt(out, 1, status);
}

Result<int64_t> UnmarshalHealth(std::string_view in) {
  int64_t status = 0;
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num == 1) status = num(f);
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return status;
}

std::string MarshalFederateGroups(int64_t status, bool hasStatus, std::span<const std::string> groups,
                                  std::span<const Provenance> provenance, int64_t maxHops,
                                  int64_t currentHops) {
  std::string out;
  // With hasStatus true and status 0 this writes an empty field 1, which keeps "status 0" apart
  // from "no status". With hasStatus false the status value is ignored.
  if (hasStatus) appendBytes(out, 1, MarshalHealth(status));
  appendRepeated(out, 2, groups);
  appendProvenance(out, 3, provenance);
  appendHops(out, 4, maxHops, currentHops);
  return out;
}

Result<FederateGroups> UnmarshalFederateGroups(std::string_view in) {
  FederateGroups g;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1: {
        auto h = UnmarshalHealth(f.bytes());
        if (!h) return std::unexpected(std::move(h.error()));
        g.Status = *h;
        // Set by the presence of the field, whatever its value, since an empty health message also
        // reads 0.
        g.HasStatus = true;
        break;
      }
      case 2:
        g.Groups.push_back(f.str());
        break;
      case 3: {
        auto p = readProvenance(f.bytes());
        if (!p) return std::unexpected(std::move(p.error()));
        g.Provenance.push_back(std::move(*p));
        break;
      }
      case 4: {
        auto h = readHops(f.bytes());
        if (!h) return std::unexpected(std::move(h.error()));
        g.MaxHops = h->first;
        g.CurrentHops = h->second;
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return g;
}

// ---- ROL and token ----

std::string MarshalROL(const ROL& rol) {
  std::string out;
  appendString(out, 1, rol.Program);
  // Each blob is encoded to a temporary string and then copied into out, so bytes held in Shared
  // are still copied for every message built.
  for (const auto& b : rol.Payload) appendBytes(out, 2, MarshalBlob(b));
  appendRepeated(out, 3, rol.Groups);
  appendProvenance(out, 4, rol.Provenance);
  appendHops(out, 5, rol.MaxHops, rol.CurrentHops);
  return out;
}

Result<ROL> UnmarshalROL(std::string_view in) {
  ROL r;
  auto st = eachField(in, [&](const Field& f) -> Status {
    switch (f.num) {
      case 1:
        r.Program = f.str();
        break;
      case 2: {
        // The blob decoder reads its own provenance and hops, separate from those of the ROL in
        // fields 4 and 5. An error in one blob fails the whole ROL; no partial payload is
        // returned.
        auto b = UnmarshalBlob(f.bytes());
        if (!b) return std::unexpected(std::move(b.error()));
        r.Payload.push_back(std::move(*b));
        break;
      }
      case 3:
        r.Groups.push_back(f.str());
        break;
      case 4: {
        auto p = readProvenance(f.bytes());
        if (!p) return std::unexpected(std::move(p.error()));
        r.Provenance.push_back(std::move(*p));
        break;
      }
      case 5: {
        auto h = readHops(f.bytes());
        if (!h) return std::unexpected(std::move(h.error()));
        r.MaxHops = h->first;
        r.CurrentHops = h->second;
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

// An empty token gives an empty message, and UnmarshalToken returns an empty string when field 1
// is absent, so a caller cannot tell a missing token from an empty one.
std::string MarshalToken(std::string_view token) {
  std::string out;
  return appendString(out, 1, token);
}

Result<std::string> UnmarshalToken(std::string_view in) {
  std::string token;
  auto st = eachField(in, [&](const Field& f) -> Status {
    if (f.num == 1) token = f.str();
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return token;
}

}  // namespace kelb::takproto
