// Typed JSON for records described once.
//
// A record lists its fields in a static fields() function; encoding,
// decoding and equality all follow from that one list:
//
//   struct User {
//     std::string name;
//     int64_t id = 0;
//     std::optional<std::vector<std::string>> groups;  // null versus []
//     json::Raw extra;                                 // kept byte for byte
//     static constexpr auto fields() {
//       return std::tuple{json::field("name", &User::name),
//                         json::field("id", &User::id, json::omitempty),
//                         json::field("groups", &User::groups),
//                         json::field("extra", &User::extra, json::omitempty)};
//     }
//   };
//
//   Result<std::string> text = json::Encode(user);
//   Result<User> back = json::DecodeAs<User>(*text);
//
// A type that cannot carry fields() gets them from a specialization of
// json::Describe<T>. A type with its own JSON form (a point in time, say)
// specializes json::Codec<T> with
//   static Status Encode(std::string& out, const T&);
//   static Status Decode(json::Reader&, T&);
//   static bool Empty(const T&);          // optional, for omitempty
// and one field can use another form with json::field<MyCodec>(...).
//
// Members are written in declaration order; a map's members in ascending
// byte order of their keys. On reading, a member name matches its field
// exactly or, failing that, ignoring letter case; unknown members are
// passed over; a member that stands twice is decoded twice (the later one
// wins); null leaves a scalar or record field as it was and empties a list,
// a map or an optional.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kelb::json {

// A raw JSON value kept as its bytes. Encoding checks it and writes it
// compact; decoding copies the bytes of the value exactly as they stand.
// An empty Raw is written as null and counts as empty for omitempty.
struct Raw {
  std::string bytes;
  Raw() = default;
  explicit Raw(std::string b) : bytes(std::move(b)) {}
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// Field options.
inline constexpr unsigned omitempty = 1;

template <class C, class M, class FieldCodec = void>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags = 0;
  using Class = C;
  using Type = M;
  using CodecType = FieldCodec;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = 0) {
  return {name, member, flags};
}
template <class FieldCodec, class C, class M>
constexpr Field<C, M, FieldCodec> field(std::string_view name, M C::*member, unsigned flags = 0) {
  return {name, member, flags};
}

// Describe<T>::fields() describes a type from outside.
template <class T>
struct Describe {};

// Codec<T> gives a type its own JSON form.
template <class T>
struct Codec {};

template <class C, class T>
concept CodecFor = requires(std::string& out, const T& cv, Reader& r, T& v) {
  { C::Encode(out, cv) } -> std::same_as<Status>;
  { C::Decode(r, v) } -> std::same_as<Status>;
};
template <class T>
concept HasCodec = CodecFor<Codec<T>, T>;

template <class T>
concept Described = requires {
  Describe<T>::fields();
}
|| requires {
  T::fields();
};

namespace detail {

template <class T>
constexpr auto fieldsOf() {
  if constexpr (requires { Describe<T>::fields(); }) {
    return Describe<T>::fields();
  } else {
    return T::fields();
  }
}
template <class T>
inline constexpr auto kFields = fieldsOf<T>();

template <class T>
inline constexpr auto kNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, kFields<T>);

template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class E>
struct isOptional<std::optional<E>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class V, class C, class A>
struct isMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
    !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;
template <class T>
concept Bytes = std::same_as<T, std::vector<uint8_t>>;

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        return s ? "int8" : "uint8";
      case 2:
        return s ? "int16" : "uint16";
      case 4:
        return s ? "int32" : "uint32";
      default:
        return s ? "int64" : "uint64";
    }
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::floating_point<T>) {
    return "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (Bytes<T>) {
    return "base64 string";
  } else if constexpr (isVector<T>::value) {
    return "array";
  } else if constexpr (isMap<T>::value) {
    return "object";
  } else if constexpr (Described<T>) {
    return "object";
  } else {
    return "value";
  }
}

// A kind that cannot fill the target: a syntax error when the input holds
// no value there, else a type error.
inline Error mismatch(Reader& r, Kind k, std::string_view target) {
  if (k == Kind::kEnd || k == Kind::kInvalid) return r.SyntaxError("looking for beginning of value");
  return r.TypeError(KindName(k), target);
}

// Member name matching that ignores letter case. Besides ASCII, the Kelvin
// sign and the long s fold to k and s, as in other JSON readers.
inline bool equalFold(std::string_view member, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < member.size() && j < field.size()) {
    unsigned char a = static_cast<unsigned char>(member[i]);
    const unsigned char b = static_cast<unsigned char>(field[j]);
    size_t step = 1;
    if (a == 0xE2 && member.substr(i, 3) == "\xE2\x84\xAA") {
      a = 'k';
      step = 3;
    } else if (a == 0xC5 && member.substr(i, 2) == "\xC5\xBF") {
      a = 's';
      step = 2;
    }
    auto lower = [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    };
    if (lower(a) != lower(b)) return false;
    i += step;
    ++j;
  }
  return i == member.size() && j == field.size();
}

template <class T>
int findField(std::string_view name) {
  constexpr auto& names = kNames<T>;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFold(name, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Converts an out-of-range number literal: far too small reads as zero,
// far too large fails.
inline bool underflows(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long order = 0;
  bool seen = false;
  long intDigits = 0;
  long fracZeros = 0;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') seen = true;
    if (seen) ++intDigits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (!seen && lit[i] == '0') ++fracZeros;
      if (lit[i] != '0') seen = true;
    }
  }
  long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) exp = std::min<long>(exp * 10 + (lit[i] - '0'), 1000000);
    if (neg) exp = -exp;
  }
  if (!seen) return true;  // every digit is zero
  order = (intDigits > 0 ? intDigits - 1 : -(fracZeros + 1)) + exp;
  return order < 0;
}

template <class T>
Status encodeValue(std::string& out, const T& v);
template <class T>
Status decodeValue(Reader& r, T& v);
template <class T>
bool isEmpty(const T& v);
template <class T>
bool equalValue(const T& a, const T& b);

template <class F, class T>
Status encodeWith(std::string& out, const T& v) {
  if constexpr (std::is_void_v<typename F::CodecType>) {
    return encodeValue(out, v);
  } else {
    return F::CodecType::Encode(out, v);
  }
}
template <class F, class T>
Status decodeWith(Reader& r, T& v) {
  if constexpr (std::is_void_v<typename F::CodecType>) {
    return decodeValue(r, v);
  } else {
    return F::CodecType::Decode(r, v);
  }
}
template <class F, class T>
bool emptyWith(const T& v) {
  if constexpr (std::is_void_v<typename F::CodecType>) {
    return isEmpty(v);
  } else if constexpr (requires { F::CodecType::Empty(v); }) {
    return F::CodecType::Empty(v);
  } else {
    return false;
  }
}

template <class T>
Status encodeRecord(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fd) {
              if (!st) return;
              using F = std::remove_cvref_t<decltype(fd)>;
              const auto& m = v.*(fd.member);
              if ((fd.flags & omitempty) && emptyWith<F>(m)) return;
              if (!first) out.push_back(',');
              first = false;
              AppendString(out, fd.name);
              out.push_back(':');
              st = encodeWith<F>(out, m);
            }(f),
            ...);
      },
      kFields<T>);
  if (!st) return st;
  out.push_back('}');
  return Ok();
}

template <class T>
Status decodeFieldAt(Reader& r, T& v, int index) {
  Status st;
  int i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& fd) {
              if (i++ != index) return;
              using F = std::remove_cvref_t<decltype(fd)>;
              r.PushField(fd.name);
              st = decodeWith<F>(r, v.*(fd.member));
              r.PopField();
            }(f),
            ...);
      },
      kFields<T>);
  return st;
}

template <class T>
Status decodeRecord(Reader& r, T& v) {
  const Kind k = r.Peek();
  if (k == Kind::kNull) return r.ReadNull();
  if (k != Kind::kObject) return Fail(mismatch(r, k, "object"));
  if (auto st = r.BeginObject(); !st) return st;
  std::string scratch;
  std::string_view name;
  for (;;) {
    bool more;
    if (auto st = r.NextMember(more, scratch, name); !st) return st;
    if (!more) return Ok();
    const int idx = findField<T>(name);
    if (auto st = idx < 0 ? r.Skip() : decodeFieldAt(r, v, idx); !st) return st;
  }
}

template <class T>
Status decodeInteger(Reader& r, T& v) {
  const Kind k = r.Peek();
  if (k == Kind::kNull) return r.ReadNull();
  if (k != Kind::kNumber) return Fail(mismatch(r, k, typeName<T>()));
  std::string_view lit;
  if (auto st = r.ReadNumber(lit); !st) return st;
  T tmp{};
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), tmp);
  if (res.ec != std::errc{} || res.ptr != lit.data() + lit.size()) {
    return Fail(r.TypeError(fmt::format("number {}", lit), typeName<T>()));
  }
  v = tmp;
  return Ok();
}

template <class T>
Status decodeFloating(Reader& r, T& v) {
  const Kind k = r.Peek();
  if (k == Kind::kNull) return r.ReadNull();
  if (k != Kind::kNumber) return Fail(mismatch(r, k, typeName<T>()));
  std::string_view lit;
  if (auto st = r.ReadNumber(lit); !st) return st;
  T tmp{};
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), tmp);
  if (res.ec == std::errc::result_out_of_range && underflows(lit)) {
    v = lit.front() == '-' ? -T(0) : T(0);
    return Ok();
  }
  if (res.ec != std::errc{} || res.ptr != lit.data() + lit.size()) {
    return Fail(r.TypeError(fmt::format("number {}", lit), typeName<T>()));
  }
  v = tmp;
  return Ok();
}

// A map whose keys hold invalid UTF-8 is written in the order of the
// repaired keys, which is the order it reads back in; of keys that repair
// to the same text only the last is written, as reading would keep it.
template <class M>
Status encodeRepairedMap(std::string& out, const M& v) {
  std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
  items.reserve(v.size());
  for (const auto& [key, val] : v) items.emplace_back(utf8::RepairBytes(key), &val);
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, items[i].first);
    out.push_back(':');
    if (auto st = encodeValue(out, *items[i].second); !st) return st;
  }
  out.push_back('}');
  return Ok();
}

template <class T>
Status encodeValue(std::string& out, const T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Encode(out, v);
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
    return Ok();
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, v);
    } else {
      AppendUint(out, v);
    }
    return Ok();
  } else if constexpr (std::same_as<T, float>) {
    return AppendFloat(out, v);
  } else if constexpr (std::floating_point<T>) {
    return AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    AppendString(out, v);
    return Ok();
  } else if constexpr (std::same_as<T, Raw>) {
    if (v.bytes.empty()) {
      out.append("null");
      return Ok();
    }
    return AppendRaw(out, v.bytes);
  } else if constexpr (Bytes<T>) {
    out.push_back('"');
    AppendBase64(out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    out.push_back('"');
    return Ok();
  } else if constexpr (isVector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      if (auto st = encodeValue(out, v[i]); !st) return st;
    }
    out.push_back(']');
    return Ok();
  } else if constexpr (isOptional<T>::value) {
    if (!v) {
      out.append("null");
      return Ok();
    }
    return encodeValue(out, *v);
  } else if constexpr (isMap<T>::value) {
    bool allValid = true;
    for (const auto& [key, val] : v) {
      if (!utf8::Valid(key)) {
        allValid = false;
        break;
      }
    }
    if (!allValid) return encodeRepairedMap(out, v);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, val] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (auto st = encodeValue(out, val); !st) return st;
    }
    out.push_back('}');
    return Ok();
  } else if constexpr (Described<T>) {
    return encodeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it with fields() or a json::Codec");
  }
}

template <class T>
Status decodeValue(Reader& r, T& v) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::Decode(r, v);
  } else if constexpr (std::same_as<T, bool>) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.ReadNull();
    if (k != Kind::kBool) return Fail(mismatch(r, k, "bool"));
    return r.ReadBool(v);
  } else if constexpr (Integer<T>) {
    return decodeInteger(r, v);
  } else if constexpr (std::floating_point<T>) {
    return decodeFloating(r, v);
  } else if constexpr (std::same_as<T, std::string>) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) return r.ReadNull();
    if (k != Kind::kString) return Fail(mismatch(r, k, "string"));
    return r.ReadString(v);
  } else if constexpr (std::same_as<T, Raw>) {
    std::string_view raw;
    if (auto st = r.ReadRaw(raw); !st) return st;
    v.bytes.assign(raw.data(), raw.size());
    return Ok();
  } else if constexpr (Bytes<T>) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Kind::kString) return Fail(mismatch(r, k, "base64 string"));
    std::string text;
    if (auto st = r.ReadString(text); !st) return st;
    std::string bytes;
    if (!DecodeBase64(text, bytes)) return Fail(r.TypeError("string (invalid base64)", "base64 string"));
    v.assign(bytes.begin(), bytes.end());
    return Ok();
  } else if constexpr (isVector<T>::value) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Kind::kArray) return Fail(mismatch(r, k, "array"));
    v.clear();
    if (auto st = r.BeginArray(); !st) return st;
    for (;;) {
      bool more;
      if (auto st = r.NextElement(more); !st) return st;
      if (!more) return Ok();
      v.emplace_back();
      if (auto st = decodeValue(r, v.back()); !st) return st;
    }
  } else if constexpr (isOptional<T>::value) {
    if (r.Peek() == Kind::kNull) {
      v.reset();
      return r.ReadNull();
    }
    if (!v) v.emplace();
    return decodeValue(r, *v);
  } else if constexpr (isMap<T>::value) {
    const Kind k = r.Peek();
    if (k == Kind::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (k != Kind::kObject) return Fail(mismatch(r, k, "object"));
    if (auto st = r.BeginObject(); !st) return st;
    std::string scratch;
    std::string_view name;
    for (;;) {
      bool more;
      if (auto st = r.NextMember(more, scratch, name); !st) return st;
      if (!more) return Ok();
      typename T::mapped_type val{};
      std::string key(name);
      if (auto st = decodeValue(r, val); !st) return st;
      v.insert_or_assign(std::move(key), std::move(val));
    }
  } else if constexpr (Described<T>) {
    return decodeRecord(r, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: describe it with fields() or a json::Codec");
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::Empty(v); }) {
      return Codec<T>::Empty(v);
    } else {
      return false;
    }
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, Raw> || isVector<T>::value ||
                       isMap<T>::value) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    if (!v) return true;
    using E = typename T::value_type;
    if constexpr (isVector<E>::value || isMap<E>::value) {
      return v->empty();
    } else {
      return false;
    }
  } else {
    return false;  // records are never empty
  }
}

template <class T>
bool equalValue(const T& a, const T& b) {
  if constexpr (!HasCodec<T> && Described<T>) {
    bool eq = true;
    std::apply([&](const auto&... f) { ((eq = eq && equalValue(a.*(f.member), b.*(f.member))), ...); },
               kFields<T>);
    return eq;
  } else if constexpr (!HasCodec<T> && isVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!equalValue(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (!HasCodec<T> && isOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equalValue(*a, *b);
  } else if constexpr (!HasCodec<T> && isMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !equalValue(i->second, j->second)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

}  // namespace detail

// Appends the compact JSON text of v; on failure out is left as it was.
template <class T>
Status EncodeTo(std::string& out, const T& v) {
  const size_t mark = out.size();
  Status st = detail::encodeValue(out, v);
  if (!st) out.resize(mark);
  return st;
}

// The compact JSON text of v (the store's form).
template <class T>
Result<std::string> Encode(const T& v) {
  std::string out;
  if (auto st = detail::encodeValue(out, v); !st) return std::unexpected(st.error());
  return out;
}

// Indented by two spaces, with one final line feed (config.json's form).
template <class T>
Result<std::string> EncodePretty(const T& v) {
  auto compact = Encode(v);
  if (!compact) return compact;
  std::string out = Indent(*compact);
  out.push_back('\n');
  return out;
}

// Decodes one JSON text into v, over what v already holds; the text may
// have white space around it but nothing else.
template <class T>
Status Decode(std::string_view text, T& v) {
  Reader r(text);
  if (auto st = detail::decodeValue(r, v); !st) return st;
  return r.Finish();
}

// The same; on a type error mismatch tells where and what did not fit.
template <class T>
Status Decode(std::string_view text, T& v, std::optional<TypeMismatch>& mismatch) {
  Reader r(text);
  Status st = detail::decodeValue(r, v);
  if (st) st = r.Finish();
  const TypeMismatch* m = st ? nullptr : r.LastMismatch();
  if (m && m->message == st.error().message()) mismatch = *m;
  return st;
}

// Decodes into a new value-initialized T.
template <class T>
Result<T> DecodeAs(std::string_view text) {
  T v{};
  if (auto st = Decode(text, v); !st) return std::unexpected(st.error());
  return v;
}

// Decodes the next value of a reader into v (for custom codecs).
template <class T>
Status DecodeValue(Reader& r, T& v) {
  return detail::decodeValue(r, v);
}
// Appends v (for custom codecs).
template <class T>
Status EncodeValue(std::string& out, const T& v) {
  return detail::encodeValue(out, v);
}

// Equality over the described fields (recursively).
template <class T>
bool Equal(const T& a, const T& b) {
  return detail::equalValue(a, b);
}

// The empty test of omitempty.
template <class T>
bool IsEmpty(const T& v) {
  return detail::isEmpty(v);
}

}  // namespace kelb::json
