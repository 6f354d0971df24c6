/*
 * Converts between JSON text and boost::json::value by two recursive walks. Decoding asks the
 * Reader for the kind of the next value, reads it and calls itself for elements and members;
 * encoding switches on the stored kind and appends to one string. The codec exposes both walks for
 * use inside larger values, while Parse and Serialize wrap them for whole texts. Errors stop the
 * walk at once and are passed up unchanged.
 */
#include "json/value.hpp"

#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kelb::json {

namespace {

// Only a double can make this fail, and out then keeps the text written before it. Serialize drops
// that partial text, but a caller of the codec's Encode still has it in its own string.
Status encodeValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      return Ok();
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return Ok();
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      return Ok();
    case boost::json::kind::uint64:
      AppendUint(out, v.get_uint64());
      return Ok();
    // The kind is not kept for whole numbers: 1.0 is written as "1", which Parse reads back as
    // int64.
    case boost::json::kind::double_:
      return AppendDouble(out, v.get_double());
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return Ok();
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = encodeValue(out, e); !st) return st;
      }
      out.push_back(']');
      return Ok();
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.key());
        out.push_back(':');
        if (auto st = encodeValue(out, m.value()); !st) return st;
      }
      out.push_back('}');
      return Ok();
    }
  }
  return Ok();
}

// Picks the narrowest fit in a fixed order: int64, then uint64, then double. So 5 is int64,
// 9223372036854775808 is uint64 and 18446744073709551616 is a double, as is 1.0 because of its
// point.
Status numberValue(Reader& r, std::string_view lit, boost::json::value& v) {
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    int64_t i;
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), i);
    // "-0" stays a double so that its sign survives.
    if (res.ec == std::errc{} && res.ptr == lit.data() + lit.size() && !(i == 0 && lit.front() == '-')) {
      v = i;
      return Ok();
    }
    uint64_t u;
    res = std::from_chars(lit.data(), lit.data() + lit.size(), u);
    if (res.ec == std::errc{} && res.ptr == lit.data() + lit.size() && lit.front() != '-') {
      v = u;
      return Ok();
    }
  }
  double d;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // On a range error from_chars leaves d unset, whether the number was too large or too small, so
  // v must be set here without reading d. A tiny literal becomes a zero that keeps its sign;
  // others go on to the type error.
  if (res.ec == std::errc::result_out_of_range && detail::underflows(lit)) {
    v = lit.front() == '-' ? -0.0 : 0.0;
    return Ok();
  }
  if (res.ec != std::errc{} || res.ptr != lit.data() + lit.size()) {
    return Fail(r.TypeError(fmt::format("number {}", lit), "float64"));
  }
  v = d;
  return Ok();
}

Status decodeValue(Reader& r, boost::json::value& v) {
  const Kind k = r.Peek();
  switch (k) {
    case Kind::kNull:
      v = nullptr;
      return r.ReadNull();
    case Kind::kBool: {
      bool b;
      if (auto st = r.ReadBool(b); !st) return st;
      v = b;
      return Ok();
    }
    case Kind::kNumber: {
      std::string_view lit;
      if (auto st = r.ReadNumber(lit); !st) return st;
      return numberValue(r, lit, v);
    }
    case Kind::kString: {
      std::string scratch;
      std::string_view s;
      if (auto st = r.ReadStringView(scratch, s); !st) return st;
      // The bytes are copied, since s points into the input or into scratch, and scratch ends with
      // this block.
      v = boost::json::string(s);
      return Ok();
    }
    case Kind::kArray: {
      boost::json::array arr;
      if (auto st = r.BeginArray(); !st) return st;
      for (;;) {
        bool more;
        if (auto st = r.NextElement(more); !st) return st;
        if (!more) break;
        boost::json::value e;
        if (auto st = decodeValue(r, e); !st) return st;
        arr.push_back(std::move(e));
      }
      // v receives the array only once it is complete, so an error in an element leaves v as it
      // was. Objects below work the same way.
      v = std::move(arr);
      return Ok();
    }
    case Kind::kObject: {
      boost::json::object obj;
      if (auto st = r.BeginObject(); !st) return st;
      std::string scratch;
      std::string_view name;
      for (;;) {
        bool more;
        if (auto st = r.NextMember(more, scratch, name); !st) return st;
        if (!more) break;
        boost::json::string key(name);
        boost::json::value e;
        if (auto st = decodeValue(r, e); !st) return st;
        // A repeated name overwrites the value in place: {"a":1,"b":2,"a":3} gives a = 3 followed
        // by b = 2.
        obj.insert_or_assign(key, std::move(e));
      }
      v = std::move(obj);
      return Ok();
    }
    default:
      // Both the end of the input and a byte that starts no value arrive here, so an empty text is
      // an error.
      return Fail(r.SyntaxError("looking for beginning of value"));
  }
}

}  // namespace

Status Codec<boost::json::value>::Encode(std::string& out, const boost::json::value& v) {
  return encodeValue(out, v);
}

Status Codec<boost::json::value>::Decode(Reader& r, boost::json::value& v) {
  return decodeValue(r, v);
}

Result<boost::json::value> Parse(std::string_view text) {
  Reader r(text);
  boost::json::value v;
  if (auto st = decodeValue(r, v); !st) return std::unexpected(st.error());
  // Without this check "1 2" would be accepted as 1.
  if (auto st = r.Finish(); !st) return std::unexpected(st.error());
  return v;
}

Result<std::string> Serialize(const boost::json::value& v) {
  std::string out;
  if (auto st = encodeValue(out, v); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> SerializePretty(const boost::json::value& v) {
  auto compact = Serialize(v);
  if (!compact) return compact;
  std::string out = Indent(*compact);
  out.push_back('\n');
  return out;
}

}  // namespace kelb::json
