#include "server/missions/mission.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "base/utf8.hpp"

namespace kelb::server {

void Mission::addChange(MissionChange& c) {
  c.Seq = ++NextSeq;
  if (c.Time.IsZero()) c.Time = cot::Now();
  // The oldest go first, so that the log never grows past the bound and
  // is never reallocated once it holds that many.
  if (Changes.size() >= kMaxChanges) Changes.erase(Changes.begin(), Changes.end() - (kMaxChanges - 1));
  if (Changes.capacity() < kMaxChanges && Changes.size() + 1 > Changes.capacity())
    Changes.reserve(std::min(kMaxChanges, std::max<size_t>(16, Changes.size() * 2)));
  Changes.push_back(c);
}

namespace {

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
      out += static_cast<char>(map(static_cast<char32_t>(b)));
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t c = utf8::Decode(text, i, len);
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
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kelb::server
