/*
 * Shows a one-line progress report for long work and takes it away again. The report goes either
 * to a stream, as carriage return, text and erase-to-end, or to a show function. begin starts the
 * clock, step repaints once the delay has passed and then at most once per kInterval, and clear or
 * end remove the line. The notes stream clears the line before each write it passes on, so a note
 * never lands on the progress text.
 */
#include "tui/progress.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "tui/render.h"

namespace vask::tui {

namespace {

constexpr std::string_view kClear = "\r\x1b[K";

// Below one MiB the size is in whole KiB, rounded down; above it, in MiB with one decimal, also
// rounded down. For example, 1,500,000 bytes make 14 tenths of 104,857 bytes each, so "1.4 MiB".
std::string size(std::uint64_t b) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (b < kMiB) return Sprintf("%d KiB", b / 1024);
  std::uint64_t tenths = b / (kMiB / 10);
  return Sprintf("%d.%d MiB", tenths / 10, tenths % 10);
}

}  // namespace

progress::progress(std::ostream& out, int width, nowFunc now, std::chrono::milliseconds delay)
    : out_(out),
      width_(std::max(width, 10)),
      now_(now ? std::move(now) : nowFunc([] { return clock::now(); })),
      delay_(delay) {}

namespace {
// Where a progress that shows through a function writes nothing.
std::ostream& nowhere() {
  static std::ostream none(nullptr);
  return none;
}
}  // namespace

progress::progress(showFunc show, int width, nowFunc now, std::chrono::milliseconds delay)
    : progress(nowhere(), width, std::move(now), delay) {
  show_ = std::move(show);
}

void progress::begin(std::string label, unit u) {
  clear();
  label_ = tui::inlineText(label);
  unit_ = u;
  active_ = true;
  everPainted_ = false;
  started_ = now_();
}

void progress::step(std::uint64_t done, std::uint64_t total) {
  if (!active_) return;
  clock::time_point t = now_();
  // Nothing is shown until delay_ has passed since begin. The first step after that paints at
  // once, and later steps paint only kInterval after the last paint: with 500 and 100 ms, steps at
  // 300, 520, 580 and 630 ms paint at 520 and 630.
  if (t - started_ < delay_) return;
  if (everPainted_ && t - painted_ < kInterval) return;
  painted_ = t;
  everPainted_ = true;
  shown_ = true;
  if (show_) {
    show_(cut(text(label_, unit_, done, total), width_ - 1));
    return;
  }
  // One cell is left free so that the cursor never wraps to the next line.
  out_ << '\r' << cut(text(label_, unit_, done, total), width_ - 1) << "\x1b[K";
  out_.flush();
}

void progress::end() {
  clear();
  active_ = false;
}

void progress::clear() {
  if (!shown_) return;
  shown_ = false;
  if (show_) {
    show_("");
    return;
  }
  out_ << kClear;
  out_.flush();
}

std::string progress::text(std::string_view label, unit u, std::uint64_t done,
                           std::uint64_t total) {
  std::string count;
  switch (u) {
    case unit::bytes:
      count = total ? Sprintf("%s of %s", size(done), size(total)) : size(done);
      break;
    case unit::files:
      count = tui::countOf(static_cast<long long>(done), "file");
      break;
    case unit::objects:
      count = total
                  ? Sprintf("%d of %s", done, tui::countOf(static_cast<long long>(total), "object"))
                  : tui::countOf(static_cast<long long>(done), "object");
      break;
  }
  return Sprintf("%s: %s", label, count);
}

std::string progress::cut(std::string_view t, int cells) {
  int used = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t n = 0;
    int w = tui::cells(DecodeRune(t, i, n));
    if (used + w > cells) break;
    used += w;
    i += n;
  }
  return std::string(t.substr(0, i));
}

// This buffer has no storage of its own, so every character reaches here or xsputn. The line is
// cleared before the character is passed on, and clearing does nothing once the line is already
// clear.
progress::clearingBuf::int_type progress::clearingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  p_.clear();
  p_.out_.put(traits_type::to_char_type(c));
  return p_.out_ ? c : traits_type::eof();
}

std::streamsize progress::clearingBuf::xsputn(const char* s, std::streamsize n) {
  if (n > 0) p_.clear();
  p_.out_.write(s, n);
  return p_.out_ ? n : 0;
}

int progress::clearingBuf::sync() {
  p_.out_.flush();
  return p_.out_ ? 0 : -1;
}

}  // namespace vask::tui
