// A transient progress line for long work on a terminal: "\r", the text, erase to the end of
// the line; repainted at most ten times a second, and only once the work has lasted half a
// second, so short sentences print nothing. Cleared when the work ends, and before any note.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace vask::tui {

class progress {
 public:
  using clock = std::chrono::steady_clock;
  using nowFunc = std::function<clock::time_point()>;
  enum class unit { bytes, files, objects };

  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};

  // Paints on `out`, cut to `width` cells (at least 10 are assumed). `now` is the clock; empty
  // means the steady clock.
  progress(std::ostream& out, int width, nowFunc now = {},
           std::chrono::milliseconds delay = kDelay);
  // The same work shown through a function instead of a line of its own (the screen paints
  // it): it is given the text, cut to `width` cells, and "" when the line is cleared.
  using showFunc = std::function<void(std::string_view)>;
  progress(showFunc show, int width, nowFunc now = {}, std::chrono::milliseconds delay = kDelay);
  progress(const progress&) = delete;
  progress& operator=(const progress&) = delete;

  // Starts timing a piece of work; the label is shown as it is given, made control-free.
  void begin(std::string label, unit u);
  // How far the work is: `done` of `total` (0: not known). Repaints when it is due.
  void step(std::uint64_t done, std::uint64_t total = 0);
  // Ends the work and clears the line if one is shown.
  void end();
  // Clears the line if one is shown; the work goes on and the next due step repaints.
  void clear();
  bool shown() const { return shown_; }

  // A stream onto the same place that clears the line before anything is written through it.
  std::ostream& notes() { return notes_; }

  // The text shown for a label and a count, before it is cut to the width.
  static std::string text(std::string_view label, unit u, std::uint64_t done, std::uint64_t total);
  // The longest prefix of `t` that fits in `cells` cells.
  static std::string cut(std::string_view t, int cells);

 private:
  class clearingBuf : public std::streambuf {
   public:
    explicit clearingBuf(progress& p) : p_(p) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    progress& p_;
  };

  std::ostream& out_;
  showFunc show_;
  int width_;
  nowFunc now_;
  std::chrono::milliseconds delay_;
  bool active_ = false;
  bool shown_ = false;
  std::string label_;
  unit unit_ = unit::objects;
  clock::time_point started_{};
  clock::time_point painted_{};
  bool everPainted_ = false;
  clearingBuf buf_{*this};
  std::ostream notes_{&buf_};
};

// One piece of work on a progress line that may be absent: every call does nothing without
// one, and the line is cleared when the task leaves scope.
class progressTask {
 public:
  progressTask(progress* p, std::string label, progress::unit u) : p_(p) {
    if (p_) p_->begin(std::move(label), u);
  }
  ~progressTask() {
    if (p_) p_->end();
  }
  progressTask(const progressTask&) = delete;
  progressTask& operator=(const progressTask&) = delete;
  void step(std::uint64_t done, std::uint64_t total = 0) {
    if (p_) p_->step(done, total);
  }
  // Ends the work now; later calls do nothing.
  void done() {
    if (p_) p_->end();
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  progress* p_;
};

}  // namespace vask::tui
