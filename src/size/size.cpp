// Reading and writing sizes.
#include "size/size.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "base/text.h"

namespace vask::size {
namespace {

Error fail(const Error& kind, std::string text) { return Error::Wrapped(std::move(text), kind); }

// Wide enough for any count of bytes times a unit.
__extension__ typedef unsigned __int128 wide;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The largest whole number of terabytes that fits: 8388607.
constexpr std::int64_t kLargestTB = kMax / TB;

Error tooLarge(std::string_view text) {
  return fail(errTooLarge,
              Sprintf("%q is too large a size; the largest is %d TB", text, kLargestTB));
}

}  // namespace

Result<std::int64_t> Parse(std::string_view text) {
  std::string t(TrimSpace(text));
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (t.empty()) return Fail(fail(errNoSize, "no size"));

  std::size_t end = 0;
  while (end < t.size() && ((t[end] >= '0' && t[end] <= '9') || t[end] == '.')) ++end;
  if (end == 0) return Fail(fail(errNoNumber, Sprintf("%q does not begin with a number", text)));
  std::string_view num(t.data(), end);

  // from_chars reads the decimal point as "." whatever the locale.
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::fixed);
  if (p != num.data() + num.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(fail(errBadNumber, Sprintf("%q is not a number I can read", num)));
  }
  bool huge = false;
  if (ec == std::errc::result_out_of_range) {
    // Out of range with only digits and one point: too large when the whole part is not
    // zero, otherwise vanishingly small.
    huge = num.substr(0, num.find('.')).find_first_not_of('0') != std::string_view::npos;
    v = 0;
  }

  std::string_view unit = TrimSpace(std::string_view(t).substr(end));
  // "bytes" and "byte" are what Write gives below a kilobyte.
  if (unit == "BYTES" || unit == "BYTE") unit = {};
  if (!unit.empty() && unit.back() == 'B') unit.remove_suffix(1);
  double mult = 0;
  if (unit.empty()) {
    mult = 1;
  } else if (unit == "K") {
    mult = static_cast<double>(KB);
  } else if (unit == "M") {
    mult = static_cast<double>(MB);
  } else if (unit == "G") {
    mult = static_cast<double>(GB);
  } else if (unit == "T") {
    mult = static_cast<double>(TB);
  } else {
    return Fail(
        fail(errBadUnit, Sprintf("%q is not a size I know; say it as 500M, 2G or 1T", text)));
  }

  if (huge) return Fail(tooLarge(text));
  // The count is worked out exactly, in integers: through a double, a fraction of a large
  // unit could round up to more bytes than were written.
  std::size_t dot = num.find('.');
  std::string_view wholeText = num.substr(0, dot);
  std::string_view fracText =
      dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
  if (fracText.size() > 18) fracText = fracText.substr(0, 18);  // finer than a byte of a TB
  std::uint64_t whole = 0;
  if (!wholeText.empty()) {
    auto [wp, wec] = std::from_chars(wholeText.data(), wholeText.data() + wholeText.size(), whole);
    if (wec != std::errc()) return Fail(tooLarge(text));
  }
  std::uint64_t frac = 0, scale = 1;
  for (char c : fracText) {
    frac = frac * 10 + static_cast<std::uint64_t>(c - '0');
    scale *= 10;
  }
  auto m = static_cast<wide>(mult);
  wide bytes = static_cast<wide>(whole) * m + frac * m / scale;
  if (bytes > static_cast<wide>(kMax)) return Fail(tooLarge(text));
  if (bytes == 0) return Fail(fail(errNothing, "a size of nothing is not a size"));
  return static_cast<std::int64_t>(bytes);
}

std::string Write(std::int64_t n) {
  struct Unit {
    std::int64_t bytes;
    const char* name;
  };
  static constexpr Unit units[] = {{TB, "TB"}, {GB, "GB"}, {MB, "MB"}, {KB, "KB"}};
  for (const auto& u : units) {
    if (n >= u.bytes) {
      std::int64_t whole = n / u.bytes;
      std::int64_t tenth = (n % u.bytes) * 10 / u.bytes;
      if (tenth != 0) return Sprintf("%d.%d %s", whole, tenth, u.name);
      return Sprintf("%d %s", whole, u.name);
    }
  }
  if (n == 1) return "1 byte";
  return Sprintf("%d bytes", n);
}

}  // namespace vask::size
