// Strict decoding of described records: the ordinary decoder passes over
// members that match no field, which is right for stored records of other
// versions but lets a misspelt key of a document an administrator sends go
// unnoticed. DecodeStrict first walks the text along the type and refuses
// such a member (and null where a record stands), then decodes as Decode.
//
//   if (auto st = json::DecodeStrict(body, cfg); !st) ...  // cfg unchanged
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json/codec.hpp"

namespace kelb::json {

namespace strict {

// A type whose own codec stores a std::vector (a list that tells null from
// empty): its elements are still checked.
template <class T>
concept VectorLike = requires {
  typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T>;

inline std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& p : path) {
    if (!out.empty() && p.front() != '[') out += '.';
    out += p;
  }
  return out;
}

template <class T>
Status check(Reader& r, std::vector<std::string>& path);

template <class T>
Status checkRecord(Reader& r, std::vector<std::string>& path) {
  const Kind k = r.Peek();
  if (k == Kind::kNull) {
    if (path.empty()) return Fail("json: null is not an object");
    return Fail(fmt::format("json: field \"{}\" cannot be null", joinPath(path)));
  }
  // The decoder reports values of the wrong kind.
  if (k != Kind::kObject) return r.Skip();
  if (auto st = r.BeginObject(); !st) return st;
  std::string scratch;
  std::string_view name;
  for (;;) {
    bool more;
    if (auto st = r.NextMember(more, scratch, name); !st) return st;
    if (!more) return Ok();
    const int idx = detail::findField<T>(name);
    if (idx < 0) {
      path.emplace_back(name);
      Error e(fmt::format("json: unknown field \"{}\"", joinPath(path)));
      return Fail(std::move(e));
    }
    Status st;
    int i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&](const auto& fd) {
                if (i++ != idx) return;
                using F = std::remove_cvref_t<decltype(fd)>;
                path.emplace_back(fd.name);
                if constexpr (std::is_void_v<typename F::CodecType>) {
                  st = check<typename F::Type>(r, path);
                } else {
                  st = r.Skip();
                }
                path.pop_back();
              }(f),
              ...);
        },
        detail::kFields<T>);
    if (!st) return st;
  }
}

template <class E>
Status checkArray(Reader& r, std::vector<std::string>& path) {
  if (r.Peek() != Kind::kArray) return r.Skip();
  if (auto st = r.BeginArray(); !st) return st;
  for (size_t i = 0;; ++i) {
    bool more;
    if (auto st = r.NextElement(more); !st) return st;
    if (!more) return Ok();
    path.push_back(fmt::format("[{}]", i));
    Status st = check<E>(r, path);
    path.pop_back();
    if (!st) return st;
  }
}

template <class V>
Status checkMap(Reader& r, std::vector<std::string>& path) {
  if (r.Peek() != Kind::kObject) return r.Skip();
  if (auto st = r.BeginObject(); !st) return st;
  std::string scratch;
  std::string_view name;
  for (;;) {
    bool more;
    if (auto st = r.NextMember(more, scratch, name); !st) return st;
    if (!more) return Ok();
    path.emplace_back(name);
    Status st = check<V>(r, path);
    path.pop_back();
    if (!st) return st;
  }
}

template <class T>
Status check(Reader& r, std::vector<std::string>& path) {
  if constexpr (detail::isVector<T>::value && !std::same_as<T, std::vector<uint8_t>>) {
    return checkArray<typename T::value_type>(r, path);
  } else if constexpr (HasCodec<T>) {
    if constexpr (VectorLike<T>) {
      if (r.Peek() == Kind::kNull) return r.ReadNull();
      return checkArray<typename T::value_type>(r, path);
    } else {
      return r.Skip();
    }
  } else if constexpr (Described<T>) {
    return checkRecord<T>(r, path);
  } else if constexpr (detail::isOptional<T>::value) {
    if (r.Peek() == Kind::kNull) return r.ReadNull();
    return check<typename T::value_type>(r, path);
  } else if constexpr (detail::isMap<T>::value) {
    return checkMap<typename T::mapped_type>(r, path);
  } else {
    return r.Skip();
  }
}

}  // namespace strict

// Decode that refuses members no field matches and null for a record; on
// any failure v is left as it was only when the check failed (the decode
// itself writes as it goes, so decode into a copy to keep v whole).
template <class T>
Status DecodeStrict(std::string_view text, T& v) {
  Reader r(text);
  std::vector<std::string> path;
  if (auto st = strict::check<T>(r, path); !st) return st;
  if (auto st = r.Finish(); !st) return st;
  return Decode(text, v);
}

}  // namespace kelb::json
