#include <termios.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/surface.h"
#include "base/disk.h"
#include "crypto/secret.h"

namespace {

// The terminal's settings as the program found them, put back if an exception ever reaches
// main: the screen and hidden questions change them, and an escaping exception must not leave
// the terminal raw or silent.
struct terminalAtStart {
  int fd = -1;
  termios saved{};
  terminalAtStart() {
    for (int f : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (::isatty(f) && ::tcgetattr(f, &saved) == 0) {
        fd = f;
        return;
      }
    }
  }
  void restore() const {
    if (fd >= 0) (void)::tcsetattr(fd, TCSANOW, &saved);
  }
};

// The exception's own text with anything but printable ASCII replaced, for the one line said.
std::string plainText(const char* what) {
  std::string out;
  for (const char* p = what; p != nullptr && *p != '\0' && out.size() < 200; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret is read: a crash or a stopping signal leaves no core file, and no other
  // process of this user can trace this one or read its memory. Sanitizer builds, made for
  // debugging, stay dumpable.
#ifndef VASK_DUMPABLE
  if (auto st = vask::crypto::KeepMemoryPrivate(); !st) {
    std::cerr << "no — " << st.error().Text() << '\n';
    return 1;
  }
#endif
  const terminalAtStart terminal;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The one disk of the program: everything that touches files is handed it from here.
    const std::unique_ptr<vask::Disk> disk = vask::NewRealDisk();
    return vask::app::Run(*disk, "vask-shell", args);
  } catch (const std::bad_alloc&) {
    terminal.restore();
    std::cerr << "\nno — out of memory; the session ended, and what was acknowledged stays\n";
  } catch (const std::exception& e) {
    terminal.restore();
    std::cerr << "\nno — the session ended on an error it did not expect (" << plainText(e.what())
              << "); what was acknowledged stays\n";
  } catch (...) {
    terminal.restore();
    std::cerr << "\nno — the session ended on an error it did not expect; what was acknowledged "
                 "stays\n";
  }
  return 1;
}
