// A program (the built vask-shell unless told otherwise) on the slave side of a
// pseudo-terminal; the test holds the master, types on it and reads what the program shows.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/run.h"

namespace vask::support {

class Pty {
 public:
  // Starts the program in `dir` with exactly the environment `env`, plus PATH (the test's) and
  // TERM=dumb unless given. A terminal of cols x rows; 0 leaves the size unset.
  Pty(const std::string& dir, std::vector<std::string> args,
      std::map<std::string, std::string> env = {}, int cols = 0, int rows = 0,
      const std::string& program = kShell);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) const;
  // The signal that ended the program, or 0; valid after wait().
  int killedBy() const { return killedBy_; }
  // Reads until what was shown since the last wait holds want; false after the time-out.
  bool waitFor(const std::string& want, int seconds = 60);
  void type(const std::string& s);
  void resize(int cols, int rows);
  // Waits for the program to end, reading what is left so that it never blocks on a full
  // terminal; its exit status, or -1.
  int wait();
  // Whether the terminal's settings now are those it had when the program started.
  bool settingsKept() const;
  bool echoing() const;
  const std::string& seen() const { return seen_; }
  std::string since(std::size_t at) const { return seen_.substr(std::min(at, seen_.size())); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int killedBy_ = 0;
  termios before_{};
  std::string seen_;
  std::size_t from_ = 0;
};

}  // namespace vask::support
