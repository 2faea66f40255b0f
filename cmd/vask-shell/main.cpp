#include <iostream>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "shell/surface.h"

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
  std::vector<std::string> args(argv + 1, argv + argc);
  return vask::shell::Run("vask-shell", args);
}
