#include <string>
#include <vector>

#include "shell/surface.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vask::shell::Run("vask-shell", args);
}
