/*
 * Gate the words of a sentence before any handler acts on them: make a word printable on one line,
 * refuse text that is not valid UTF-8, and refuse a carry destination inside a carrier or the
 * vault's ledgers folder. outsideCarriers resolves every path through the session's disk and
 * compares the results whole component by component with within.
 */
#include "shell/guard.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "shell/payload.h"

namespace vask::shell {

namespace {

namespace fs = std::filesystem;

// The path with links resolved as far as it exists and the rest made plain; empty when the
// working folder it is relative to is gone.
fs::path resolved(Disk& disk, const std::string& path) {
  auto p = disk.Resolve(path);
  if (!p) return {};
  // lexically_normal drops "." and ".." components, so within compares plain names.
  return fs::path(*p).lexically_normal();
}

}  // namespace

std::string escapeWord(std::string_view word) {
  std::string out;
  for (char c : escapePayload(AsBytes(word))) {
    // escapePayload leaves a line feed as it is, so it is turned into "\n" here.
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

Status utf8Word(std::string_view what, std::string_view word) {
  if (ValidUTF8(word)) return {};
  return Failf("%s is not valid UTF-8", what);
}

Status outsideCarriers(const session& s, const std::string& path) {
  fs::path dest = resolved(*s.disk, path);
  if (dest.empty()) {
    return Failf("the working folder is gone; %s has nowhere to go", escapeWord(path));
  }
  // Each of the two folder names is checked; one that cannot be resolved is skipped.
  for (const char* folder : {"ledgers", "دفترها"}) {
    fs::path ledgers = resolved(*s.disk, s.vault + "/" + folder);
    if (!ledgers.empty() && within(dest, ledgers)) {
      return Failf("%s is inside the ledgers folder; nothing is carried there", escapeWord(path));
    }
  }
  // Walks from the destination up to the root: for /a/b/c it checks /a/b/c, /a/b, /a and /,
  // refusing at the first that holds "vask.json" or ".vask".
  for (fs::path dir = dest;; dir = dir.parent_path()) {
    if (PathExists(*s.disk, (dir / "vask.json").string()) ||
        PathExists(*s.disk, (dir / ".vask").string())) {
      return Failf("%s is inside a carrier; nothing is carried there", escapeWord(path));
    }
    if (dir == dir.parent_path()) break;
  }
  return {};
}

bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  // Once outer runs out, any remaining components of inner lie below it.
  return true;
}

}  // namespace vask::shell
