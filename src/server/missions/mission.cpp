/*
 * Keeps a mission's change log and answers what a role may do. Changes enter through addChange,
 * which numbers them, drops the oldest past the bound and appends to the log. The log holds them
 * in chunks that copies of a mission share, so a shared chunk is copied before it is written. Free
 * role texts are brought to a table name by normalizeRole, while roleAllows takes the name as it
 * stands. simpleFold and upperCase supply the case rules for comparing texts.
 */
#include "server/missions/mission.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "base/utf8.hpp"

namespace kelb::server {

void ChangeLog::push_back(MissionChange c) {
  if (chunks_.empty() || chunks_.back()->size() == kChunk) {
    auto fresh = std::make_shared<Chunk>();
    fresh->reserve(kChunk);
    chunks_.push_back(std::move(fresh));
  } else if (chunks_.back().use_count() > 1) {
    // Another log holds this chunk too, and a write into it would reach that log's storage.
    // Earlier chunks are full and stay shared.
    auto mine = std::make_shared<Chunk>();
    mine->reserve(kChunk);
    mine->assign(chunks_.back()->begin(), chunks_.back()->end());
    chunks_.back() = std::move(mine);
  }
  // A repeated number clears the flag as well. size_ does not count c yet, so back() is the
  // previous record even when a fresh empty chunk was just added.
  if (size_ > 0 && c.Seq <= back().Seq) ascending_ = false;
  chunks_.back()->push_back(std::move(c));
  ++size_;
}

void ChangeLog::dropFront(size_t n) {
  n = std::min(n, size_);
  // Nothing is erased inside a chunk, as other logs may share it. With skip_ 30 and n 5, skip_
  // becomes 35, the full first chunk of 32 goes and skip_ ends at 3.
  skip_ += n;
  size_ -= n;
  while (!chunks_.empty() && skip_ >= chunks_.front()->size()) {
    skip_ -= chunks_.front()->size();
    chunks_.erase(chunks_.begin());
  }
  if (size_ == 0) clear();
}

// The flag stays off until the log is cleared or assigned, so find scans from then on. A reference
// taken before this call may afterwards point into a chunk that only other logs hold.
void ChangeLog::own() {
  // Records may change through the access this gives.
  ascending_ = false;
  for (auto& ch : chunks_) {
    if (ch.use_count() == 1) continue;
    auto mine = std::make_shared<Chunk>();
    mine->reserve(kChunk);
    mine->assign(ch->begin(), ch->end());
    ch = std::move(mine);
  }
}

const MissionChange* ChangeLog::find(int64_t seq) const {
  if (!ascending_) {
    for (const MissionChange& c : *this)
      if (c.Seq == seq) return &c;
    return nullptr;
  }
  auto it = std::lower_bound(begin(), end(), seq, [](const MissionChange& c, int64_t s) { return c.Seq < s; });
  if (it == end() || it->Seq != seq) return nullptr;
  return &*it;
}

void ChangeLog::diff(const ChangeLog& other, const std::function<void(const MissionChange&)>& added,
                     const std::function<void(int64_t)>& removed) const {
  auto chunkSet = [](const ChangeLog& l) {
    std::vector<const Chunk*> v;
    v.reserve(l.chunks_.size());
    for (const auto& ch : l.chunks_) v.push_back(ch.get());
    std::sort(v.begin(), v.end());
    return v;
  };
  // Chunks are matched by address: one chunk held by both logs means the same records, without
  // looking into them.
  const auto mine = chunkSet(*this);
  const auto theirs = chunkSet(other);
  auto holds = [](const std::vector<const Chunk*>& set, const Chunk* ch) {
    return std::binary_search(set.begin(), set.end(), ch);
  };
  for (size_t k = 0; k < chunks_.size(); ++k) {
    const Chunk& ch = *chunks_[k];
    if (holds(theirs, &ch)) continue;
    for (size_t j = k == 0 ? skip_ : 0; j < ch.size(); ++j) {
      // A chunk copied for an append repeats old records, so each is looked up first. When a log
      // of 40 is copied and appended to, the first 32 are shared, the next 8 are found equal and
      // only the new one is reported.
      const MissionChange* o = other.find(ch[j].Seq);
      if (!o || !json::Equal(*o, ch[j])) added(ch[j]);
    }
  }
  for (size_t k = 0; k < other.chunks_.size(); ++k) {
    const Chunk& ch = *other.chunks_[k];
    const size_t from = k == 0 ? other.skip_ : 0;
    if (holds(mine, &ch)) {
      // Shared: this view of it starts later only when it is this log's
      // first chunk with more records dropped.
      if (!chunks_.empty() && chunks_.front().get() == &ch)
        for (size_t j = from; j < skip_; ++j) removed(ch[j].Seq);
      continue;
    }
    for (size_t j = from; j < ch.size(); ++j)
      if (!find(ch[j].Seq)) removed(ch[j].Seq);
  }
}

// Goes by position, so logs cut into chunks differently can still be equal.
bool operator==(const ChangeLog& a, const ChangeLog& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!json::Equal(a[i], b[i])) return false;
  return true;
}

void Mission::addChange(MissionChange& c) {
  // c is the caller's object, so it sees the number and time set here.
  c.Seq = ++NextSeq;
  if (c.Time.IsZero()) c.Time = cot::Now();
  // The oldest go first, so that the log never grows past the bound.
  if (Changes.size() >= kMaxChanges) Changes.dropFront(Changes.size() - (kMaxChanges - 1));
  // With 5000 held, the drop leaves 4999 and this append makes 5000 again.
  Changes.push_back(c);
}

namespace {

// roleJSON lists permissions in the order of these tables. The spans handed out view them, which
// works because they live as long as the program.
constexpr std::array<std::string_view, 8> kOwnerPerms{
    "MISSION_MANAGE_FEEDS",  "MISSION_SET_PASSWORD", "MISSION_WRITE",    "MISSION_MANAGE_LAYERS",
    "MISSION_UPDATE_GROUPS", "MISSION_DELETE",       "MISSION_SET_ROLE", "MISSION_READ"};
constexpr std::array<std::string_view, 2> kSubscriberPerms{"MISSION_READ", "MISSION_WRITE"};
constexpr std::array<std::string_view, 1> kReadOnlyPerms{"MISSION_READ"};

}  // namespace

std::span<const std::string_view> missionRolePermissions(std::string_view role) {
  if (role == kRoleOwner) return kOwnerPerms;
  if (role == kRoleSubscriber) return kSubscriberPerms;
  if (role == kRoleReadOnly) return kReadOnlyPerms;
  return {};
}

// An unknown role has an empty span and so allows nothing.
bool roleAllows(std::string_view role, std::string_view permission) {
  auto perms = missionRolePermissions(role);
  return std::find(perms.begin(), perms.end(), permission) != perms.end();
}

std::string normalizeRole(std::string_view text) {
  std::string up = upperCase(utf8::TrimSpace(text));
  if (up.empty()) return std::string(kRoleSubscriber);
  if (up == "OWNER" || up == kRoleOwner) return std::string(kRoleOwner);
  if (up == "SUBSCRIBER" || up == kRoleSubscriber) return std::string(kRoleSubscriber);
  if (up == "READONLY" || up == "READ_ONLY" || up == "MISSION_READ_ONLY" || up == "READONLY_SUBSCRIBER" ||
      up == kRoleReadOnly)
    return std::string(kRoleReadOnly);
  // Unlike an empty text, an unknown one names no role; the caller must handle that, as roleJSON
  // does by falling back.
  return {};
}

boost::json::object roleJSON(std::string_view role) {
  std::string type = normalizeRole(role);
  if (type.empty()) type = kRoleSubscriber;
  boost::json::array perms;
  for (std::string_view p : missionRolePermissions(type)) perms.emplace_back(p);
  boost::json::object o;
  o["permissions"] = std::move(perms);
  o["type"] = type;
  return o;
}

namespace {

template <class Map>
std::string mapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // map must keep ASCII within ASCII, as its result is narrowed to one char.
      out += static_cast<char>(map(static_cast<char32_t>(b)));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t c = utf8::Decode(text, i, len);
    // A replacement character really written in the text also decodes to kReplacement; comparing
    // the bytes tells it from an invalid one.
    if (c == utf8::kReplacement && text.substr(i, len) != utf8::kReplacementUTF8) {
      out += text[i];  // an invalid byte compares as itself
    } else {
      utf8::Append(out, map(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string simpleFold(std::string_view text) {
  // Folding turns one code point into one, so ß stays ß and does not match ss.
  return mapCodePoints(text, [](char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<char32_t>(c + ('a' - 'A')) : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
  });
}

std::string upperCase(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the server's language settings. The text may
  // grow: ß becomes SS.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kelb::server
