/*
 * Holds the environment-driven kill and fail points, the path helpers, folder creation and
 * flushing, and removal, all working through the Disk they are given. Each test aid parses its
 * environment variable once, into a function-local static, on its first call. The folders that
 * cannot be flushed, and the notes about them, live in one process-wide state under a lock that
 * FolderFlushed fills and TakeDiskNotes drains. MakeDirs flushes each parent it adds to, through
 * SyncDir.
 */
#include "base/files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"

namespace vask {
namespace {

// Steps and counts taken from the environment variable: "<step>:<n>", several separated by
// commas, each optionally followed by ":EINVAL" or ":ENOTSUP" for the errno a failure gives
// (EIO otherwise). Nothing is armed when it is not set.
struct testPoint {
  struct point {
    std::string step;
    long n = 0;
    int err = EIO;
  };
  std::vector<point> points;
  std::mutex mu;
  std::map<std::string, long, std::less<>> seen;
  // Example: "fsync:2:ENOSPC,rename:1" strips the ":ENOSPC" suffix and splits at the last colon,
  // giving fsync n = 2 with ENOSPC, and rename n = 1 with EIO.
  explicit testPoint(const char* var) {
    const char* v = std::getenv(var);
    std::string_view all = v != nullptr ? v : "";
    while (!all.empty()) {
      auto comma = all.find(',');
      std::string_view s = all.substr(0, comma);
      all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
      point p;
      // An errno other than EIO may be named after the count.
      static constexpr std::pair<std::string_view, int> kErrnos[] = {
          {":EINVAL", EINVAL}, {":ENOTSUP", ENOTSUP}, {":ENOSPC", ENOSPC},
          {":EROFS", EROFS},   {":EACCES", EACCES},
      };
      // Only the first matching suffix is stripped, and an unknown one stays in the count, where
      // strtol reads it as 0 and the entry is dropped.
      for (const auto& [name, err] : kErrnos) {
        if (s.ends_with(name)) {
          p.err = err;
          s.remove_suffix(name.size());
          break;
        }
      }
      auto colon = s.rfind(':');
      // An entry with no colon names no count and is skipped.
      if (colon == std::string_view::npos) continue;
      p.step = std::string(s.substr(0, colon));
      p.n = std::strtol(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
      // A count that is zero, negative or not a number is dropped, since arrivals are numbered
      // from 1.
      if (p.n > 0) points.push_back(std::move(p));
    }
  }
  // The point that this arrival at the step is the n-th of, or null.
  const point* hit(std::string_view at) {
    // `points` is only written in the constructor, so this check needs no lock, and an unarmed
    // process never takes it.
    if (points.empty()) return nullptr;
    std::lock_guard<std::mutex> g(mu);
    long k = 0;
    for (const point& p : points) {
      if (p.step != at) continue;
      // The step's arrival count rises once per call, even when several points name the step.
      // Steps that no point names are never counted. With "write:1,write:3", the first and third
      // writes hit.
      if (k == 0) {
        auto it = seen.find(at);
        if (it == seen.end()) it = seen.emplace(std::string(at), 0).first;
        k = ++it->second;
      }
      if (p.n == k) return &p;
    }
    return nullptr;
  }
};

}  // namespace

void KillPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_KILL_AT");
  if (p.hit(step) != nullptr) ::kill(::getpid(), SIGKILL);
}

Status FailPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_FAIL_AT");
  if (const auto* at = p.hit(step)) return Fail(ErrnoError(std::string(step), at->err));
  return {};
}

std::string FolderOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // "/a" leaves an empty parent, which stands for the root.
  return parent.empty() ? "/" : std::string(parent);
}

std::string_view BaseOf(std::string_view path) {
  auto slash = path.rfind('/');
  // No trailing slashes are trimmed here, so "a/b/" gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status MakeDirs(Disk& disk, const std::string& path) {
  if (path.empty()) return {};
  // An existing path that is not a folder fails, and any Stat error other than "not found" is
  // returned as is.
  if (auto st = disk.Stat(path)) {
    if (st->kind == FileKind::folder) return {};
    return Failf("%s: not a folder", path);
  } else if (!Is(st.error(), errFileNotFound)) {
    return Fail(st.error());
  }
  std::string parent = FolderOf(path);
  // The recursion stops at ".", "/", or a path that is its own parent, so it never tries to create
  // the root.
  if (parent != path && parent != "." && parent != "/") VASK_CHECK(MakeDirs(disk, parent));
  if (auto made = disk.MakeDir(path); !made) {
    // A folder made meanwhile by someone else counts as success. That path returns without
    // flushing the parent.
    if (Is(made.error(), errFileExists)) return {};
    return made;
  }
  // The new folder's name lives in its parent: until the parent is flushed, a power cut can
  // take the folder, and everything later written into it, away.
  return SyncDir(disk, parent);
}

namespace {

struct flushNotes {
  std::mutex mu;
  std::set<std::uint64_t> unflushable;  // file systems whose folders cannot be flushed
  std::vector<std::string> notes;
};
flushNotes& flushState() {
  static flushNotes n;
  return n;
}

}  // namespace

Status FolderFlushed(Disk& disk, const std::string& path, Status st) {
  if (st) return st;
  // Errno searches the whole chain, so a wrapped EINVAL is still let off.
  const int e = st.error().Errno();
  if (e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) return st;
  std::uint64_t device = 0;
  // If the Stat fails, device stays 0, and all such folders share one note.
  if (auto info = disk.Stat(path)) device = info->device;
  flushNotes& n = flushState();
  std::lock_guard<std::mutex> g(n.mu);
  // A note is written only the first time a device joins the set. The set is never emptied, so
  // taking the notes does not repeat them.
  if (n.unflushable.insert(device).second) {
    n.notes.push_back(Sprintf(
        "(the file system that holds %q cannot flush a folder (%v); I skip that step there, so "
        "a power cut may take back what was just written)\n",
        path, st.error()));
  }
  return {};
}

std::vector<std::string> TakeDiskNotes() {
  flushNotes& n = flushState();
  std::lock_guard<std::mutex> g(n.mu);
  // Leaves the list empty for the next call.
  return std::exchange(n.notes, {});
}

Status SyncDir(Disk& disk, const std::string& path) {
  return FolderFlushed(disk, path, disk.SyncDir(path));
}

Result<std::vector<std::string>> ListDir(Disk& disk, const std::string& path) {
  return disk.List(path);
}

Status RemoveFile(Disk& disk, const std::string& path) {
  if (auto st = disk.Unlink(path); !st && !Is(st.error(), errFileNotFound)) return st;
  return {};
}

Status RemoveAll(Disk& disk, const std::string& path) {
  // Lstat, not Stat, so a link is removed as a file and its target is never entered.
  auto info = disk.Lstat(path);
  if (!info) {
    if (Is(info.error(), errFileNotFound)) return {};
    return Fail(info.error());
  }
  if (info->kind != FileKind::folder) return RemoveFile(disk, path);
  VASK_TRY(auto names, disk.List(path));
  for (const auto& n : names) VASK_CHECK(RemoveAll(disk, path + "/" + n));
  // A folder removed meanwhile by someone else is no error.
  if (auto st = disk.RemoveDir(path); !st && !Is(st.error(), errFileNotFound)) return st;
  return {};
}

bool IsDir(Disk& disk, const std::string& path) {
  auto st = disk.Stat(path);
  // Stat follows links, and any error, missing or not, counts as "not a folder".
  return st && st->kind == FileKind::folder;
}

bool PathExists(Disk& disk, const std::string& path) { return disk.Lstat(path).has_value(); }

}  // namespace vask
