/*
 * Turns SDP text into a Description and writes one back out. ParseSDP makes a single pass in which
 * each media line opens a track and the lines after it belong to that track. Attributes are read
 * into fields for use here, while the lines themselves are also kept as text, so Marshal can
 * repeat them without understanding them. Control URLs are the exception: Marshal numbers the
 * tracks itself.
 */
#include "media/sdp.hpp"

#include <charconv>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "media/text.hpp"

namespace kelb::media {

// Bytes from 0x80 up pass through unchanged; c is unsigned so that they cannot compare as less
// than 0x20. A byte of 1 comes out as \x01.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// A line that holds a control character other than tab: a lone CR left in
// a kept line would end that line early in every player that reads it.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// From "96 H264/90000" this takes codec H264 and clock rate 90000; a third part, as in
// "opus/48000/2", gives the channels. With any other field count the track is left for
// fillDefaults.
void parseRtpmap(Track& t, std::string_view v) {
  auto fields = splitFields(v);
  if (fields.size() != 2) return;
  auto parts = split(fields[1], '/');
  t.Codec = upper(parts[0]);
  if (parts.size() > 1) t.ClockRate = atoiOr0(parts[1]);
  if (parts.size() > 2) t.Channels = atoiOr0(parts[2]);
}

// Only the first '=' splits a piece, so base64 padding stays in the value. Names are stored in
// lower case for lookup, and a repeated name keeps its last value.
void parseFmtp(Track& t, std::string_view v) {
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return;
  for (std::string_view piece : split(v.substr(sp + 1), ';')) {
    piece = trim(piece);
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (name.empty()) continue;
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    t.Fmtp.insert_or_assign(lower(name), std::string(value));
  }
}

// Must run after all lines are read, as it fills only what no rtpmap supplied. A payload type
// without a case here keeps an empty Codec.
void fillDefaults(Track& t) {
  if (t.ClockRate == 0) {
    t.ClockRate = (t.PayloadType == 0 || t.PayloadType == 8 || t.PayloadType == 9) ? 8000 : 90000;
  }
  if (!t.Codec.empty()) return;
  switch (t.PayloadType) {
    case 0:
      t.Codec = "PCMU";
      break;
    case 8:
      t.Codec = "PCMA";
      break;
    case 14:
      t.Codec = "MPA";
      break;
    case 26:
      t.Codec = "JPEG";
      break;
    case 32:
      t.Codec = "MPV";
      break;
    case 33:
      t.Codec = "MP2T";
      break;
    default:
      break;
  }
}

}  // namespace

Result<Description> ParseSDP(std::string_view sdp) {
  Description d;
  Track* cur = nullptr;
  std::size_t pos = 0;
  // The last line may lack a newline: for "v=0" the first pass sets pos to 4, past the size of 3,
  // which ends the loop.
  while (pos <= sdp.size()) {
    auto nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() + 1 : nl + 1;
    // CR LF ends a line like LF; trim takes the CR with the other white space.
    line = trim(line);
    if (line.size() < 2 || line[1] != '=') continue;
    char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      auto fields = splitFields(value);
      if (fields.size() < 4) return Failf("bad media line {}", quote(line));
      int pt = 0;
      auto [p, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), pt);
      // The whole field must be a number, so "96x" is refused, and 127 is the highest value RTP's
      // seven bits can carry.
      if (ec != std::errc() || p != fields[3].data() + fields[3].size() || pt < 0 || pt > 127) {
        return Failf("bad payload type in {}", quote(line));
      }
      if (d.Tracks.size() >= kMaxTracks) return Fail("the description has too many media sections");
      d.Tracks.emplace_back();
      // Taken again after each append, since growth may move the earlier tracks.
      cur = &d.Tracks.back();
      cur->Media = std::string(fields[0]);
      cur->PayloadType = static_cast<std::uint8_t>(pt);
      continue;
    }
    if (!cur) {
      if (type == 's') d.Name = std::string(value);
      continue;
    }
    if (type == 'c') continue;
    if (line.starts_with("a=control:")) {
      cur->Control = std::string(line.substr(10));
      continue;
    }
    if (line.starts_with("a=rtpmap:")) {
      parseRtpmap(*cur, line.substr(9));
    } else if (line.starts_with("a=fmtp:")) {
      parseFmtp(*cur, line.substr(7));
    }
    // Checked after parsing, so such a line still sets the track's fields but is not passed on to
    // players.
    if (hasControl(line)) continue;
    cur->Lines.emplace_back(line);
  }
  if (d.Tracks.empty()) return Fail("the description has no media");
  for (auto& t : d.Tracks) fillDefaults(t);
  return d;
}

std::string Description::Marshal(std::string_view name) const {
  std::string out = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n";
  std::string s(!name.empty() ? name : !Name.empty() ? std::string_view(Name) : std::string_view("Stream"));
  // A line break in the name would end the s= line early and start another.
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  out += "s=" + s + "\r\n";
  out += "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n";
  for (std::size_t i = 0; i < Tracks.size(); ++i) {
    const Track& t = Tracks[i];
    out += fmt::format("m={} 0 RTP/AVP {}\r\n", t.Media, t.PayloadType);
    for (const auto& l : t.Lines) {
      if (l.starts_with("a=control:") || l.starts_with("a=range")) continue;
      out += l;
      out += "\r\n";
    }
    // The number is the track's index, so the order of Tracks decides which track a player's URL
    // means.
    out += fmt::format("a=control:trackID={}\r\n", i);
  }
  return out;
}

// The low five bits of the first byte give the NAL unit type: 0x67 yields 7 (SPS, first) and 0x68
// yields 8 (PPS, second). A missing set stays empty, and the last of several wins.
std::pair<std::string, std::string> Track::H264Params() const {
  std::pair<std::string, std::string> out;
  auto it = Fmtp.find("sprop-parameter-sets");
  if (it == Fmtp.end()) return out;
  for (std::string_view piece : split(it->second, ',')) {
    std::string raw;
    if (!json::DecodeBase64(trim(piece), raw) || raw.empty()) continue;
    int type = static_cast<unsigned char>(raw[0]) & 0x1f;
    if (type == 7) out.first = std::move(raw);
    if (type == 8) out.second = std::move(raw);
  }
  return out;
}

}  // namespace kelb::media
