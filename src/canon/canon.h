// Canonical JSON: the one byte form in which JSON that is hashed or signed is written.
// Integers only (kept as the text they arrived in), valid UTF-8 only, no whitespace, object
// keys sorted by their UTF-8 bytes, a fixed minimal set of string escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/text.h"

namespace vask::canon {

inline const Error errNotUTF8 = Error::Sentinel("canon: a string must be valid UTF-8");
// Wrapped as "%w: %s" with the number's text.
inline const Error errFloat =
    Error::Sentinel("canon: a float has no agreed spelling; use an integer");
inline const Error errTrailing = Error::Sentinel("canon: trailing bytes after the value");
// Every reading failure of Parse wraps this one.
inline const Error errSyntax = Error::Sentinel("canon: not JSON");

// Arrays and objects nested deeper than this are refused by Parse.
inline constexpr std::size_t kMaxDepth = 1000;

// One JSON value as read: numbers and strings keep their bytes as they arrived (strings with
// their escapes resolved), object members keep their order and any repeated key.
struct Value {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;               // a number's text, or a string's bytes
  std::vector<Value> items;       // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's keys, one for each of items
};

// Reads exactly one JSON value (RFC 8259) from the bytes, whitespace around it allowed.
// Anything else after the value is errTrailing. An escaped lone surrogate is kept as its
// three-byte form, which is not valid UTF-8, so that writing it fails rather than guessing.
Result<Value> Parse(ByteView json);

// Rewrites one JSON value in canonical form. The input bytes must be valid UTF-8 throughout.
// An object with a repeated key keeps the last value given for it.
Result<Bytes> Canon(ByteView json);

// Writes a value in canonical form (the writer behind Canon).
Status Write(const Value& v, std::string& out);
// Appends a string by the canonical string rule; errNotUTF8 when it is not valid UTF-8.
Status AppendString(std::string& out, std::string_view s);

// Checks every string and key for valid UTF-8, then writes the value in canonical form. A
// float is written as the ordinary encoder writes it: without a fraction or exponent when it
// is a whole number below 1e21 (and so accepted), otherwise refused with errFloat.
Result<Bytes> Marshal(const nlohmann::json& v);

// Marshal of any record the JSON library can convert (its to_json declares the keys).
template <class T>
requires(!std::is_same_v<std::decay_t<T>, nlohmann::json>) Result<Bytes> Marshal(const T& v) {
  nlohmann::json j;
  try {
    j = v;
  } catch (const std::exception& e) {
    return ::vask::Failf("canon: %s", std::string_view(e.what()));
  }
  return Marshal(j);
}

}  // namespace vask::canon
