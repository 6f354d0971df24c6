// A strict reader of the Prometheus text exposition format 0.0.4, for the
// tests of "GET /metrics": every line is a comment of a known form or a
// valid sample, HELP and TYPE come before a family's samples and at most
// once, a family's samples stand together, and no series appears twice.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelb::server::test {

// Turns a metrics page into a map of families plus a list of complaints, so that a test can check
// syntax and values together. parseProm cuts the text into lines: a comment line opens or extends
// a family, and a sample line is read into one PromSeries and stored under its name. promName and
// promFloat judge the single pieces. A fault is recorded and reading goes on, so families can hold
// data even when errors is not empty.
struct PromSeries {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string help, type;
  std::vector<PromSeries> series;
};

struct PromParse {
  std::vector<std::string> errors;  // empty when the text is valid
  std::vector<std::string> order;   // family names in order of appearance
  std::map<std::string, PromFamily> families;
};

// A digit is refused only in first place, and a colon passes only when the caller allows it:
// metric names may hold one, label names may not.
inline bool promNameChar(char c, bool first, bool colon) {
  if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

inline bool promName(std::string_view s, bool colon = true) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!promNameChar(s[i], i == 0, colon)) return false;
  }
  return true;
}

inline bool promFloat(const std::string& s, double& out) {
  if (s == "NaN") {
    out = NAN;
    return true;
  }
  if (s == "+Inf" || s == "-Inf") {
    out = s[0] == '+' ? INFINITY : -INFINITY;
    return true;
  }
  // strtod alone would also take leading blanks, hexadecimal and spellings such as "inf" or "nan",
  // so the characters are limited first.
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole string must be used up: "1-2" passes the character check, but strtod stops after the
  // "1" and the value is refused.
  return end == s.c_str() + s.size();
}

// Empty text gives no errors and no families, so a caller that expects metrics has to check for
// them as well.
inline PromParse parseProm(std::string_view text) {
  PromParse p;
  auto err = [&](size_t line, const std::string& what) {
    p.errors.push_back("line " + std::to_string(line) + ": " + what);
  };
  if (!text.empty() && text.back() != '\n') p.errors.push_back("text does not end with a line feed");
  std::set<std::string> closed;  // families whose samples have ended
  std::set<std::string> seenSeries;
  std::string current;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    size_t eol = text.find('\n');
    std::string line(text.substr(0, eol));
    // Without a final line feed find gives npos, and adding 1 to that would wrap to 0, remove
    // nothing and loop forever.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.empty()) {
      err(n, "empty line");
      continue;
    }
    if (line[0] == '#') {
      // "# HELP name text" or "# TYPE name type".
      if (line.rfind("# HELP ", 0) != 0 && line.rfind("# TYPE ", 0) != 0) {
        err(n, "unknown comment: " + line);
        continue;
      }
      // The two accepted prefixes are equally long and first differ at index 2, so one character
      // decides and the rest starts at 7 for both.
      bool help = line[2] == 'H';
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
      if (!promName(name)) err(n, "bad family name " + name);
      // A family is closed once a comment names another one. The second test catches a family that
      // got samples without ever being the current one.
      if (closed.count(name) ||
          (name != current && p.families.count(name) && !p.families[name].series.empty()))
        err(n, "comment after the samples of " + name);
      if (name != current) {
        if (!current.empty()) closed.insert(current);
        current = name;
      }
      // The order is noted before operator[] creates the entry, because afterwards count would
      // find the name and the family would be left out.
      if (!p.families.count(name)) p.order.push_back(name);
      PromFamily& f = p.families[name];
      if (help) {
        if (!f.help.empty()) err(n, "second HELP for " + name);
        if (arg.empty()) err(n, "empty HELP for " + name);
        f.help = arg;
      } else {
        if (!f.type.empty()) err(n, "second TYPE for " + name);
        static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kinds.count(arg)) err(n, "bad TYPE " + arg);
        if (!f.series.empty()) err(n, "TYPE after samples of " + name);
        f.type = arg;
      }
      continue;
    }
    PromSeries s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!promName(s.name)) {
      err(n, "bad metric name in " + line);
      continue;
    }
    if (i < line.size() && line[i] == '{') {
      ++i;
      bool ok = true;
      while (ok && i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) {
          ok = false;
          break;
        }
        std::string lname = line.substr(i, eq - i);
        // Names starting with two underscores are reserved for internal use in Prometheus, so a
        // page must not expose them.
        if (!promName(lname, false) || lname.rfind("__", 0) == 0) ok = false;
        i = eq + 1;
        if (i >= line.size() || line[i] != '"') {
          ok = false;
          break;
        }
        ++i;
        std::string v;
        // Escapes are decoded here, so an escaped quote does not end the value: a\"b is stored as
        // a"b. An unknown escape fails the line.
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (i + 1 >= line.size()) {
              ok = false;
              break;
            }
            char e = line[i + 1];
            if (e == 'n')
              v += '\n';
            else if (e == '\\' || e == '"')
              v += e;
            else
              ok = false;
            i += 2;
          } else {
            v += line[i++];
          }
        }
        if (i >= line.size()) ok = false;
        ++i;  // closing quote
        if (s.labels.count(lname)) ok = false;
        s.labels[lname] = v;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (!ok || i >= line.size() || line[i] != '}') {
        err(n, "bad labels in " + line);
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      err(n, "no value in " + line);
      continue;
    }
    std::string rest = line.substr(i + 1);
    // The value ends at the next space, if there is one: "5 1700" gives the value "5" and the
    // timestamp "1700". A doubled space before the value leaves it empty, which promFloat refuses.
    std::string value = rest.substr(0, rest.find(' '));
    if (!promFloat(value, s.value)) err(n, "bad value " + value);
    if (rest.find(' ') != std::string::npos) {
      std::string ts = rest.substr(rest.find(' ') + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string::npos) err(n, "bad timestamp");
    }
    // The name must equal that of the latest comment exactly. No suffix is stripped, so x_sum
    // after the comments of x is reported.
    if (s.name != current || !p.families.count(s.name) || p.families[s.name].type.empty() ||
        p.families[s.name].help.empty()) {
      err(n, "sample of " + s.name + " without its HELP and TYPE before it");
    }
    if (closed.count(s.name)) err(n, "samples of " + s.name + " are not together");
    // The map keeps labels sorted, so m{b="2",a="1"} and m{a="1",b="2"} both become m|a=1|b=2 and
    // count as duplicates. The value is not part of the key.
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
    if (!seenSeries.insert(key).second) err(n, "duplicate series " + key);
    PromFamily& f = p.families[s.name];
    // The length is tested first because size() is unsigned and size() - 6 would wrap for a
    // shorter name.
    if (f.type == "counter" && (s.name.size() < 6 || s.name.substr(s.name.size() - 6) != "_total"))
      err(n, "counter " + s.name + " does not end in _total");
    f.series.push_back(std::move(s));
  }
  for (const auto& name : p.order) {
    if (p.families[name].series.empty()) p.errors.push_back("family " + name + " has no samples");
  }
  return p;
}

}  // namespace kelb::server::test
