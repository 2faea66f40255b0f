/*
 * Reads JSON bytes into a Value tree with a recursive-descent reader and writes values back in one
 * canonical byte form. Canon runs the whole path: a UTF-8 check of the input, then Parse into a
 * Value that keeps number text and repeated keys as given, then Write. Write refuses any number
 * spelled with a fraction or exponent, sorts object members by key keeping the last of a repeated
 * key, and escapes strings through AppendString. Marshal takes an nlohmann::json instead:
 * checkStrings checks every string and key first, then writeJSON writes the tree, spelling floats
 * through floatText. Both writers stop at the first refused value and leave the partial text in
 * the caller's string.
 */
#include "canon/canon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/format.h"

namespace vask::canon {
namespace {

// Views the bytes as characters without copying, so the view is valid only while the bytes live.
std::string_view view(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A recursive-descent reader over the bytes; depth is bounded so that hostile nesting cannot
// exhaust the stack.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  // Reads the single top-level value at depth 0, then requires that only whitespace remains, so "1
  // 2" fails with errTrailing instead of yielding the 1.
  Result<Value> document() {
    skipSpace();
    VASK_TRY(Value v, value(0));
    skipSpace();
    if (pos_ != s_.size()) return Fail(errTrailing);
    return v;
  }

 private:
  // Reports the byte at pos_, or the end of input once pos_ has reached it; callers move pos_ to
  // the byte they mean first, as hex4 and the bad-escape case do.
  Error unexpected() const {
    if (pos_ >= s_.size()) return Errorf("%w: unexpected end of input", errSyntax);
    return Errorf("%w: unexpected %q at offset %d", errSyntax, s_.substr(pos_, 1), pos_);
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Matches the whole word at pos_ and advances only on success; substr clamps at the end, so a
  // cut-off "tru" simply compares unequal.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Dispatches on the first byte. Only arrays and objects raise the depth, so depth counts open
  // brackets, not values; a Value left at its default kind is the null result.
  Result<Value> value(std::size_t depth) {
    if (pos_ >= s_.size()) return Fail(unexpected());
    Value v;
    char c = s_[pos_];
    switch (c) {
      case 'n':
        if (!literal("null")) return Fail(unexpected());
        return v;
      case 't':
      case 'f':
        if (!literal(c == 't' ? "true" : "false")) return Fail(unexpected());
        v.kind = Value::Kind::boolean;
        v.boolean = c == 't';
        return v;
      case '"': {
        v.kind = Value::Kind::string;
        VASK_TRY(v.text, string());
        return v;
      }
      case '[':
        return array(depth + 1);
      case '{':
        return object(depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Value::Kind::number;
          VASK_TRY(v.text, number());
          return v;
        }
        return Fail(unexpected());
    }
    return Fail(unexpected());
  }

  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Checks the RFC 8259 number grammar and keeps the text untouched, with no conversion, so
  // integers of any length survive; "-" alone, "1." and "1e" fail at the missing digit.
  Result<std::string> number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Fail(unexpected());
    // A leading zero stands alone: in "01" only "0" is taken, and the "1" then fails at the caller
    // as an unexpected or trailing byte.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Fail(unexpected());
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Fail(unexpected());
      while (digit()) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) {
      pos_ = s_.size();
      return Fail(unexpected());
    }
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return Fail(unexpected());
      }
      u = u << 4 | d;
      ++pos_;
    }
    return u;
  }

  // The UTF-8 bytes of a code point, surrogates included (those come out invalid on purpose).
  static void put(std::string& out, std::uint32_t u) {
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | u >> 6);
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += static_cast<char>(0xE0 | u >> 12);
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | u >> 18);
      out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }

  // Called with pos_ on the opening quote; plain bytes are copied as they are, since Canon has
  // already checked the input for UTF-8, and each escape becomes its UTF-8 bytes.
  Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return Fail(unexpected());
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Control bytes below 0x20 must arrive escaped; raw ones inside a string fail.
      if (c < 0x20) return Fail(unexpected());
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return Fail(unexpected());
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          VASK_TRY(std::uint32_t u, hex4());
          if (u >= 0xD800 && u <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t back = pos_;
            pos_ += 2;
            VASK_TRY(std::uint32_t lo, hex4());
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              put(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            pos_ = back;  // a lone high surrogate; the next escape stands on its own
          }
          put(out, u);
          break;
        }
        default:
          // Steps back onto the unknown escape letter so the error names it and its offset.
          --pos_;
          return Fail(unexpected());
      }
    }
  }

  Result<Value> array(std::size_t depth) {
    // The depth check comes before the bracket is consumed: with kMaxDepth at 1000, a thousand
    // nested arrays are read and the next level is refused, which bounds the recursion.
    if (depth > kMaxDepth) return Failf("%w: nested deeper than %d", errSyntax, kMaxDepth);
    ++pos_;
    Value v;
    v.kind = Value::Kind::array;
    skipSpace();
    // The empty case is handled apart so that "[,]" and "[1,]" still fail: after a comma the loop
    // always demands a value.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipSpace();
      VASK_TRY(Value item, value(depth));
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      return Fail(unexpected());
    }
  }

  Result<Value> object(std::size_t depth) {
    if (depth > kMaxDepth) return Failf("%w: nested deeper than %d", errSyntax, kMaxDepth);
    ++pos_;
    Value v;
    v.kind = Value::Kind::object;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipSpace();
      // Member names must be strings. Key and item are appended together only after the value is
      // read, so keys and items stay the same length.
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail(unexpected());
      VASK_TRY(std::string key, string());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(unexpected());
      ++pos_;
      skipSpace();
      VASK_TRY(Value item, value(depth));
      v.keys.push_back(std::move(key));
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      return Fail(unexpected());
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// A number counts as a float when its text has a fraction or an exponent, so "1e3" and "1.0" are
// refused although their values are whole.
bool isFloatText(std::string_view t) { return t.find_first_of(".eE") != std::string_view::npos; }

// The indices of an object's members sorted by key; of a repeated key only the last given.
std::vector<std::size_t> sortedLast(const std::vector<std::string>& keys) {
  // A stable sort keeps equal keys in the order given, and the loop keeps only the last of each
  // run. For keys ["b","a","b"] the sorted indices are [1,0,2] and the result is [1,2]: "a", then
  // the second "b".
  std::vector<std::size_t> idx(keys.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return keys[a] < keys[b];  // std::string orders bytes as unsigned
  });
  std::vector<std::size_t> out;
  out.reserve(idx.size());
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i + 1 < idx.size() && keys[idx[i]] == keys[idx[i + 1]]) continue;
    out.push_back(idx[i]);
  }
  return out;
}

// How the ordinary encoder spells a float: fixed notation from 1e-6 up to 1e21, exponent
// notation outside it, shortest digits that read back the same.
std::string floatText(double d) {
  // to_chars without a precision gives the shortest text that reads back the same: 3.0 becomes
  // "3", 1e20 twenty-one digits with no point, 1e21 "1e+21".
  char buf[64];
  double a = std::fabs(d);
  auto fmtKind = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                     : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmtKind);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

// Walks the whole tree before anything is written, so invalid UTF-8 anywhere is reported as
// errNotUTF8 even when a refused float comes earlier in the tree.
Status checkStrings(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      if (!ValidUTF8(j.get_ref<const std::string&>())) return Fail(errNotUTF8);
      return {};
    case nlohmann::json::value_t::array:
      for (const auto& item : j) VASK_CHECK(checkStrings(item));
      return {};
    case nlohmann::json::value_t::object:
      for (const auto& [k, item] : j.items()) {
        if (!ValidUTF8(k)) return Fail(errNotUTF8);
        VASK_CHECK(checkStrings(item));
      }
      return {};
    default:
      return {};
  }
}

// Writes the nlohmann value by the same rules as Write: integers through to_string, floats only
// when their shortest spelling has no point or exponent, strings and keys through AppendString.
Status writeJSON(const nlohmann::json& j, std::string& out) {
  using vt = nlohmann::json::value_t;
  switch (j.type()) {
    case vt::null:
      out += "null";
      return {};
    case vt::boolean:
      out += j.get<bool>() ? "true" : "false";
      return {};
    case vt::number_integer:
      out += std::to_string(j.get<std::int64_t>());
      return {};
    case vt::number_unsigned:
      out += std::to_string(j.get<std::uint64_t>());
      return {};
    case vt::number_float: {
      double d = j.get<double>();
      // Infinity and NaN have no JSON form; the error carries the text to_chars gave for them.
      if (!std::isfinite(d)) return Failf("canon: cannot write %s", floatText(d));
      std::string t = floatText(d);
      // A float such as 2.0 is spelled "2" and passes; 2.5 is spelled "2.5" and is refused with
      // errFloat.
      if (isFloatText(t)) return Fail(Wrap("%w: %s", errFloat, t));
      out += t;
      return {};
    }
    case vt::string:
      return AppendString(out, j.get_ref<const std::string&>());
    case vt::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        VASK_CHECK(writeJSON(item, out));
      }
      out += ']';
      return {};
    }
    case vt::object: {
      // The library keeps object keys in a map ordered by their bytes, each key once.
      out += '{';
      bool first = true;
      for (const auto& [k, item] : j.items()) {
        if (!first) out += ',';
        first = false;
        VASK_CHECK(AppendString(out, k));
        out += ':';
        VASK_CHECK(writeJSON(item, out));
      }
      out += '}';
      return {};
    }
    // Binary and discarded values have no JSON text, so they are refused.
    case vt::binary:
      return Failf("canon: cannot write %s", "binary");
    default:
      return Failf("canon: cannot write %s", "discarded");
  }
}

}  // namespace

Result<Value> Parse(ByteView json) { return reader(view(json)).document(); }

// Refuses invalid UTF-8 before writing anything, then escapes only the quote, the backslash and
// bytes below 0x20; every other byte, including "/", DEL and multi-byte UTF-8, is copied as is.
Status AppendString(std::string& out, std::string_view s) {
  if (!ValidUTF8(s)) return Fail(errNotUTF8);
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return {};
}

// Arrays keep their order; objects go through sortedLast, so members come out in byte order of key
// with repeated keys collapsed to the last.
Status Write(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::null:
      out += "null";
      return {};
    case Value::Kind::boolean:
      out += v.boolean ? "true" : "false";
      return {};
    case Value::Kind::number:
      // Number text is written exactly as read, so "-0" and very long integers pass unchanged
      // while any fraction or exponent fails.
      if (isFloatText(v.text)) return Fail(Wrap("%w: %s", errFloat, v.text));
      out += v.text;
      return {};
    case Value::Kind::string:
      return AppendString(out, v.text);
    case Value::Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        VASK_CHECK(Write(v.items[i], out));
      }
      out += ']';
      return {};
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (std::size_t i : sortedLast(v.keys)) {
        if (!first) out += ',';
        first = false;
        VASK_CHECK(AppendString(out, v.keys[i]));
        out += ':';
        VASK_CHECK(Write(v.items[i], out));
      }
      out += '}';
      return {};
    }
  }
  // Reached only for a kind outside the enumeration.
  return Failf("canon: cannot write %s", "an unknown kind");
}

Result<Bytes> Canon(ByteView json) {
  // Checked before reading: a reader must not get the chance to mend bad bytes quietly.
  if (!ValidUTF8(view(json))) return Fail(errNotUTF8);
  VASK_TRY(Value v, Parse(json));
  std::string out;
  out.reserve(json.size());
  VASK_CHECK(Write(v, out));
  return ToBytes(out);
}

// Bytes are returned only when both the UTF-8 pass and the write pass succeed over the whole tree.
Result<Bytes> Marshal(const nlohmann::json& v) {
  VASK_CHECK(checkStrings(v));
  std::string out;
  VASK_CHECK(writeJSON(v, out));
  return ToBytes(out);
}

}  // namespace vask::canon
