/*
 * Lets a person edit a sentence in their own editor. It writes the sentence to an exclusively
 * created file in a runtime folder, starts the editor named by VISUAL or EDITOR (else vi)
 * directly, without a shell, and waits for it. It then reads the file back, up to kMaxEdited
 * bytes, and normalises its line breaks. A guard removes the file on every way out.
 */
#include "tui/editor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/disk.h"
#include "base/fd.h"
#include "base/format.h"
#include "tui/keys.h"

extern char** environ;

namespace vask::tui {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The editor's command as words: "code --wait" is a program and its argument. No shell runs
// it, so nothing in the name is interpreted.
std::vector<std::string> editorWords() {
  std::string cmd = envOr("VISUAL");
  // A variable that is unset or holds only blanks falls through to the next choice.
  if (cmd.find_first_not_of(" \t") == std::string::npos) cmd = envOr("EDITOR");
  if (cmd.find_first_not_of(" \t") == std::string::npos) cmd = "vi";
  std::vector<std::string> out;
  // Splits on runs of spaces and tabs; quotes are not understood, so a quoted path with a space
  // becomes two words.
  for (std::size_t i = 0; i < cmd.size();) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < cmd.size() && cmd[j] != ' ' && cmd[j] != '\t') ++j;
    if (j > i) out.push_back(cmd.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string runtimeFolder() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string d = envOr(name);
    struct stat st {};
    // Only an absolute path to an existing folder counts; a relative path or one that does not
    // stat falls through.
    if (d.starts_with("/") && ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
  }
  return "/tmp";
}

// Removes the file on every way out.
struct removed {
  std::string path;
  ~removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> editSentence(const std::string& sentence) {
  std::string path = runtimeFolder() + "/vask-sentence-XXXXXX.txt";
  // The 4 keeps the ".txt" suffix intact, so only the six X's are replaced.
  int fd = ::mkstemps(path.data(), 4);  // created exclusively, mode 0600
  if (fd < 0) return Fail(ErrnoError("making a file for the editor", errno));
  // Armed right after creation, so every return below, error or not, unlinks the file.
  removed gone{path};
  const int unwritten = WriteAll(fd, sentence + "\n");
  ::close(fd);
  if (unwritten != 0) return Fail(ErrnoError("writing the sentence for the editor", unwritten));

  std::vector<std::string> words = editorWords();
  words.push_back(path);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // editorWords is never empty, because of its "vi" fallback, so argv[0] is a program name
  // searched on PATH.
  int err = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (err != 0)
    return Fail(ErrnoError(Sprintf("could not start the editor %q", words.front()), err));
  int status = 0;
  // Retries only when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("waiting for the editor", errno));
  }
  // A death by signal or a nonzero exit is refused, leaving the caller's sentence unchanged.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("the editor %q did not end well; the sentence is as it was", words.front());
  }

  // What the editor saved is outside input: a regular file, read up to a limit.
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(ErrnoError("reading back the sentence", errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Failf("the editor left no file to read back");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each read, so at most one buffer beyond the limit is held before refusing.
    if (text.size() > kMaxEdited) {
      ::close(in);
      return Failf("the edited sentence is longer than %d bytes",
                   static_cast<long long>(kMaxEdited));
    }
  }
  ::close(in);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // After the erase, text[i] is the '\n', which the next check then sees: "a\r\nb" becomes
    // "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') text.erase(i, 1);
    if (text[i] == '\n' && !breakAllowed(text, i)) text[i] = ' ';
  }
  return text;
}

}  // namespace vask::tui
