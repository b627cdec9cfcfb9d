// JSON helpers over nlohmann/json, with the encoding rules the program's records and the
// tunnel messages need. Records are written with nlohmann::ordered_json so keys keep the
// order in which they were added.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace core {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compact text (no white space). Non-ASCII is written as UTF-8; "<", ">" and "&" become
// \u003c, \u003e and \u0026, U+2028 and U+2029 become \u2028 and \u2029.
std::string marshal(const OJson& v);
// Indented with `indent` spaces per level, one key per line, same escaping.
std::string marshalIndent(const OJson& v, int indent = 2);

// Reads the first JSON value of text; anything after it is ignored.
Result<Json> parseFirst(std::string_view text);
// The whole text (surrounding white space allowed) must be exactly one JSON value.
Result<Json> parseWhole(std::string_view text);

// Strict field readers for records: a missing key or null leaves the field as it is;
// a value of another JSON type fails with
// "json: cannot unmarshal <json type> into field <record>.<key> of type <type>".
Status readString(const Json& obj, const char* record, const char* key, std::string& out);
Status readInt(const Json& obj, const char* record, const char* key, int64_t& out);
Status readBool(const Json& obj, const char* record, const char* key, bool& out);
// The JSON type of v as decoding failures name it: "string", "bool", "number", "array",
// "object" or "null".
const char* jsonTypeName(const Json& v);

// Non-object input fails with "json: cannot unmarshal <json type> into value of type <record>".
Status requireObject(const Json& v, const char* record);

}  // namespace core
