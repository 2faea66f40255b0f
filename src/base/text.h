// Text and byte helpers: hex, Base64, %q quoting, UTF-8 decoding, Unicode classes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vask {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string AsString(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lowercase hexadecimal.
std::string Hex(ByteView b);
// Decodes hexadecimal (either case); nullopt on an odd length or a non-hex digit.
std::optional<Bytes> ParseHex(std::string_view s);

// The standard Base64 alphabet, and the value of one of its digits (-1 for anything else).
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int Base64Digit(char c);
// Standard Base64 with "=" padding.
std::string Base64(ByteView b);
// Strict decoding: length a multiple of 4, only the standard alphabet, correct padding,
// and unused bits zero; nullopt otherwise.
std::optional<Bytes> ParseBase64(std::string_view s);

// The %q form: a double-quoted string with escapes (see the house conventions).
std::string Quote(std::string_view s);

inline constexpr char32_t kRuneError = 0xFFFD;
// Decodes one UTF-8 character at `pos`; sets `size` to the bytes consumed (at least 1).
// An invalid or truncated sequence reads as U+FFFD of size 1.
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& size);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

// Unicode general categories L, M, N, P, S, or the ASCII space.
bool IsPrintable(char32_t r);
// Unicode general categories Mn, Me and Cf.
bool IsZeroWidthCategory(char32_t r);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace vask
