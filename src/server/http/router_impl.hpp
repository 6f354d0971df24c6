// Template part of router.hpp.
#pragma once

namespace kelb::server {

// Walks the tree from the root, creating missing nodes, and stores the entry under the pattern's
// ending and method. Value names play no part in the position: "/a/{x}" and "/a/{y}" reach the
// same node and conflict when their methods are equal.
template <typename T>
Status Router<T>::Add(const Pattern& p, T value) {
  Node* n = &root_;
  for (const auto& s : p.segments) {
    if (s.kind == Pattern::Kind::Literal) {
      auto& child = n->literal[s.text];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    } else {
      if (!n->value) n->value = std::make_unique<Node>();
      n = n->value.get();
    }
  }
  Methods* m = nullptr;
  switch (p.end) {
    case Pattern::End::Exact:
      m = &n->exact;
      break;
    case Pattern::End::Slash:
      m = &n->slash;
      break;
    case Pattern::End::Subtree:
      m = &n->subtree;
      break;
    case Pattern::End::Rest:
      m = &n->rest;
      break;
  }
  // A slot newly made by the map is filled below, and a conflict means it was filled before, so
  // pick can dereference what it finds.
  std::unique_ptr<Entry>* slot = p.method.empty() ? &m->any : &m->byMethod[p.method];
  if (*slot) return Failf("http: pattern {} conflicts with {}", p.text(), (*slot)->pattern.text());
  *slot = std::make_unique<Entry>(Entry{p, std::move(value)});
  ++count_;
  return Ok();
}

// Tries the exact method, then GET for HEAD, then the entry without a method. A mismatch is noted
// in out but returns null, so find goes on to less specific patterns that may accept the method.
template <typename T>
const typename Router<T>::Entry* Router<T>::pick(const Methods& m, std::string_view method, Match<T>& out) {
  if (m.empty()) return nullptr;
  auto it = m.byMethod.find(method);
  if (it != m.byMethod.end()) return it->second.get();
  if (method == "HEAD") {
    it = m.byMethod.find(std::string_view("GET"));
    if (it != m.byMethod.end()) return it->second.get();
  }
  if (m.any) return m.any.get();
  out.methodMismatch = true;
  for (const auto& kv : m.byMethod) {
    out.allowed.push_back(kv.first);
    if (kv.first == "GET") out.allowed.emplace_back("HEAD");
  }
  return nullptr;
}

// Depth-first search with backtracking: literal, value, rest, then subtree. With "/a/b/c" and
// "/{x}/b/d", the path "/a/b/d" fails below the literal "a", then matches with x = "a".
template <typename T>
const typename Router<T>::Entry* Router<T>::find(const Node& n, const std::vector<std::string>& segs,
                                                 size_t i, std::string_view method, Match<T>& out,
                                                 std::vector<size_t>& values, size_t& restAt) const {
  size_t left = segs.size() - i;
  // Rest and subtree are not tried here: "/a" does not match "/a/{r...}", while "/a/" does, with
  // an empty rest.
  if (left == 0) return pick(n.exact, method, out);
  if (left == 1 && segs[i].empty()) {
    if (const Entry* e = pick(n.slash, method, out)) return e;
  }
  auto it = n.literal.find(segs[i]);
  if (it != n.literal.end()) {
    if (const Entry* e = find(*it->second, segs, i + 1, method, out, values, restAt)) return e;
  }
  if (n.value && !segs[i].empty()) {
    values.push_back(i);
    if (const Entry* e = find(*n.value, segs, i + 1, method, out, values, restAt)) return e;
    // Undoes the failed branch, so values holds only the indexes on the matching route.
    values.pop_back();
  }
  if (const Entry* e = pick(n.rest, method, out)) {
    restAt = i;
    return e;
  }
  return pick(n.subtree, method, out);
}

// Names come from the matched pattern and values from the recorded indexes, paired in order. The
// returned pointers refer to entries the router owns, so they must not outlive it.
template <typename T>
Match<T> Router<T>::Find(std::string_view method, std::string_view escapedPath) const {
  Match<T> out;
  auto segs = splitPath(escapedPath);
  std::vector<size_t> values;
  size_t restAt = segs.size();
  const Entry* e = find(root_, segs, 0, method, out, values, restAt);
  if (!e) return out;
  size_t vi = 0;
  for (const auto& s : e->pattern.segments) {
    if (s.kind == Pattern::Kind::Value && vi < values.size())
      out.params.emplace_back(s.text, segs[values[vi++]]);
  }
  if (e->pattern.end == Pattern::End::Rest) {
    std::string rest;
    // The segments are already decoded, so "x%2Fy" and "x/y" give the same rest value.
    for (size_t k = restAt; k < segs.size(); ++k) {
      if (k > restAt) rest.push_back('/');
      rest += segs[k];
    }
    out.params.emplace_back(e->pattern.restName, std::move(rest));
  }
  out.value = &e->value;
  out.pattern = &e->pattern;
  // Branches that failed before the match may have noted a mismatch.
  out.methodMismatch = false;
  out.allowed.clear();
  return out;
}

}  // namespace kelb::server
