// Runs the built vask-shell (or any program) as a child process with given arguments,
// environment and standard input, in a folder of the test's choosing, and captures standard
// output, standard error and the exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vask::support {

// The path of the built vask-shell.
inline const std::string kShell = VASK_SHELL_BIN;

// One run of a program.
struct Command {
  std::string program = kShell;
  std::vector<std::string> args;  // without the program name
  // The child's whole environment: PATH is taken from the test process unless given here;
  // nothing else is inherited.
  std::map<std::string, std::string> env;
  std::string in;                        // written to the child's standard input, then closed
  std::optional<std::string> inputFile;  // when set, standard input is this file instead
  std::string dir;                       // the working folder; empty: the test's own
  int timeoutSeconds = 120;              // the child is killed after this long (timedOut)
  int killAfterMs = -1;                  // when not negative, SIGKILL after this long
};

// What a run gave.
struct Outcome {
  std::string out;        // standard output
  std::string err;        // standard error
  int status = -1;        // the exit status; 128 + the signal when killed by one
  bool timedOut = false;  // killed by the harness after timeoutSeconds
  double ms = 0;          // how long the child ran
};

// Runs the command and waits for it. The child has no controlling terminal (it runs in a
// session of its own), so nothing can be asked on /dev/tty.
Outcome run(const Command& c);

}  // namespace vask::support
