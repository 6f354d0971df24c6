// Request patterns and their matching: "[METHOD ]/path" where a segment may be
// "{name}" (one non-empty segment), a final "{name...}" (the rest of the path),
// or a final "{$}" (only the path that ends in that slash); a path ending in "/"
// covers everything below it. A literal segment beats a value in the same
// place, a deeper pattern beats a shorter subtree, a pattern with a method beats
// one without, and a GET pattern also answers HEAD.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelb::server {

struct Pattern {
  std::string method;  // empty: every method
  std::string path;    // as written
  enum class Kind { Literal, Value };
  struct Segment {
    Kind kind;
    std::string text;  // literal text or value name
  };
  std::vector<Segment> segments;
  enum class End { Exact, Slash, Subtree, Rest } end = End::Exact;
  std::string restName;  // name of the final "{name...}"

  // The pattern text as given to Parse, normalized ("GET /a/{b}").
  const std::string& text() const { return text_; }
  // The names of its path values, in order.
  std::vector<std::string> valueNames() const;

  static Result<Pattern> Parse(std::string_view text);

 private:
  std::string text_;
};

// The result of a lookup.
template <typename T>
struct Match {
  const T* value = nullptr;
  const Pattern* pattern = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  // The path matched some pattern, but none for this method.
  bool methodMismatch = false;
  std::vector<std::string> allowed;  // the methods that would have matched
};

// The path split into its escaped segments, each percent-decoded; a decoding
// failure keeps the raw text.
std::vector<std::string> splitPath(std::string_view escapedPath);

// The cleaned form of an escaped path when it needs cleaning ("." and ".."
// segments, escaped or not, resolved; repeated slashes folded; a trailing
// slash kept); none when the path is clean.
std::optional<std::string> cleanPath(std::string_view escapedPath);

template <typename T>
class Router {
 public:
  // Adds p; an identical pattern registered earlier is an error.
  Status Add(const Pattern& p, T value);
  Match<T> Find(std::string_view method, std::string_view escapedPath) const;
  size_t size() const { return count_; }

 private:
  struct Entry {
    Pattern pattern;
    T value;
  };
  struct Methods {
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> byMethod;
    std::unique_ptr<Entry> any;
    bool empty() const { return byMethod.empty() && !any; }
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> value;
    std::string valueName;
    Methods exact, slash, subtree, rest;
  };

  static const Entry* pick(const Methods& m, std::string_view method, Match<T>& out);
  // The entry for segs[i:] below n; values lists the indexes of the segments
  // taken by path values, restAt where a rest value begins.
  const Entry* find(const Node& n, const std::vector<std::string>& segs, size_t i, std::string_view method,
                    Match<T>& out, std::vector<size_t>& values, size_t& restAt) const;

  Node root_;
  size_t count_ = 0;
};

}  // namespace kelb::server

#include "server/http/router_impl.hpp"
