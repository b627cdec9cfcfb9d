/*
 * Turns JSON values into text and text into values, and copies single fields out of a parsed
 * object. Writing dumps an ordered value and passes the finished text through escapeHTML; reading
 * turns the library's parse exceptions into failed results. The field readers write to the
 * caller's variable only once type and range fit. A lookup in a value that is not an object finds
 * nothing and so counts as success, which is why requireObject has to run before them.
 */
#include "internal/core/json.h"

#include <cmath>
#include <cstdint>
#include <sstream>

namespace core {

namespace {

std::string escapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // "<", ">" and "&" only ever appear inside strings in JSON text.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // In UTF-8 U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape.
      // The skip of two below, with the loop's own step, passes the whole character.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error typeError(const Json& v, const char* record, const char* key, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into field " + record +
               "." + key + " of type " + want);
}

}  // namespace

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

std::string marshal(const OJson& v) {
  // An indent of -1 keeps everything on one line. The replace handler writes U+FFFD for bytes that
  // are not valid UTF-8, where the default handler would throw.
  return escapeHTML(v.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

std::string marshalIndent(const OJson& v, int indent) {
  return escapeHTML(v.dump(indent, ' ', false, OJson::error_handler_t::replace));
}

Result<Json> parseFirst(std::string_view text) {
  std::string s(text);
  std::istringstream in(s);
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    // Blank text also fails in the parser; it gets the same message here as in parseWhole.
    if (s.find_first_not_of(" \t\r\n") == std::string::npos) return fail("unexpected end of JSON input");
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return j;
}

Result<Json> parseWhole(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("unexpected end of JSON input");
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Status requireObject(const Json& v, const char* record) {
  if (v.is_object()) return ok();
  return fail(std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into value of type " + record);
}

Status readString(const Json& obj, const char* record, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(typeError(*it, record, key, "string"));
  out = it->get<std::string>();
  return ok();
}

Status readInt(const Json& obj, const char* record, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  auto outOfRange = [&] {
    return fail(std::string("json: cannot unmarshal number ") + it->dump() + " into field " + record + "." + key +
                " of type int");
  };
  // Tested before is_number_integer, which is true for unsigned values too: 9223372036854775808
  // would otherwise reach the plain int64_t read and wrap to a negative number.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return outOfRange();
    out = static_cast<int64_t>(u);
    return ok();
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return ok();
  }
  if (it->is_number_float()) {
    // Only whole values inside int64's range convert; casting anything else is undefined.
    double d = it->get<double>();
    // -2^63 fits in int64_t but 2^63 does not, hence the half-open range. Thus 3.0 gives 3, while
    // 2.5 and 1e19 fail. The negated test also catches NaN, for which both comparisons are false.
    if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return outOfRange();
    out = static_cast<int64_t>(d);
    return ok();
  }
  return fail(typeError(*it, record, key, "int"));
}

Status readBool(const Json& obj, const char* record, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return ok();
  if (!it->is_boolean()) return fail(typeError(*it, record, key, "bool"));
  out = it->get<bool>();
  return ok();
}

}  // namespace core
