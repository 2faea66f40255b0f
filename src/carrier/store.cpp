#include "carrier/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/format.h"

namespace vask::carrier {
namespace {

std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The folder that names resolve against: an empty root is the current folder, never "/".
std::string Base(const std::string& root) { return root.empty() ? "." : root; }

std::string Join(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  return root + "/" + rel;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Refuses a path whose folders below the root include a symbolic link, so that no name can
// be redirected outside the root by a link planted in the carrier folder. Checks the first
// `count` elements of rel; missing elements end the check (the caller's own call reports
// them).
Status CheckNoLinks(const std::string& root, const std::vector<std::string>& parts,
                    std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Fail(ErrnoError("stat " + path, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail(ErrnoError("open " + path, ELOOP));
    if (!S_ISDIR(st.st_mode)) return {};
  }
  return {};
}

// Opens rel below root in one race-free step: the kernel resolves it beneath the root and
// refuses every symbolic link on the way. -1 when that fails for any reason (the caller then
// takes the step-by-step way, which also gives the error its usual words), or when the kernel
// has no openat2.
int OpenBeneath(const std::string& root, const std::string& rel, int flags) {
#ifdef SYS_openat2
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  Fd dir{::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM) missing.store(true, std::memory_order_relaxed);
    return -1;
  }
  return static_cast<int>(fd);
#else
  (void)root, (void)rel, (void)flags;
  return -1;
#endif
}

bool IsTemporary(std::string_view rel) {
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) rel = rel.substr(slash + 1);
  return rel.starts_with(kTmpPrefix);
}

// Every file at any depth under rel into out; temporary files into temps, or skipped when
// temps is null.
Status Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out,
            std::vector<std::string>* temps = nullptr) {
  std::string path = Join(root, rel);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("stat " + path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (!IsTemporary(rel)) {
      out.push_back(rel);
    } else if (temps != nullptr) {
      temps->push_back(rel);
    }
    return {};
  }
  auto names = ListDir(path);
  if (!names) {
    if (Is(names.error(), errFileNotFound)) return {};
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    VASK_CHECK(Walk(root, rel.empty() ? n : rel + "/" + n, out, temps));
  }
  return {};
}

// O_NONBLOCK: a FIFO planted at a name must not hang the reader.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// The whole of an opened file (shown as path, asked for as name), if it is a regular file of
// at most `limit` bytes.
Result<Bytes> ReadOpened(int fd, const std::string& path, const std::string& name,
                         std::size_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", path);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) {
    return Failf("%w: %s (%d > %d)", errOverLimit, name, size, static_cast<std::uint64_t>(limit));
  }
  Bytes out(static_cast<std::size_t>(size));
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::read(fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return Fail(errShortRead);
    off += static_cast<std::size_t>(n);
  }
  return out;
}

// A listing read through the store's own Read, name by name.
class byName final : public Listing {
 public:
  byName(const Store& store, std::vector<std::string> n) : store_(store) { names = std::move(n); }
  Result<Bytes> Read(std::size_t i, std::size_t limit) const override {
    return store_.Read(names[i], limit);
  }

 private:
  const Store& store_;
};

// A listing whose folders stay open: each file is opened by its last name relative to its
// folder, which was itself opened beneath the root without following a link, so the one
// component left cannot lead outside.
class heldListing final : public Listing {
 public:
  explicit heldListing(std::string root) : root(std::move(root)) {}
  ~heldListing() override {
    for (int fd : folders) ::close(fd);
  }
  Result<Bytes> Read(std::size_t i, std::size_t limit) const override {
    const std::string& name = names[i];
    const std::string path = root + "/" + name;
    Fd f{::openat(folders[in[i].folder], name.c_str() + in[i].base, kReadFlags)};
    if (f.fd < 0) {
      if (errno == ENOENT) return Failf("%w: %s", errNotFound, name);
      return Fail(ErrnoError("open " + path, errno));
    }
    return ReadOpened(f.fd, path, name, limit);
  }

  struct place {
    std::uint32_t folder;  // in folders
    std::uint32_t base;    // where the file's own name begins in its listed name
  };
  std::string root;
  std::vector<int> folders;
  std::vector<place> in;  // beside names
  std::vector<std::string>* temps = nullptr;  // temporary files go here when given
  std::vector<std::string>& list() { return names; }
};

// Folders nest no deeper than this below a listed prefix (objects are one level down).
constexpr int kMaxDepth = 16;

// Adds what lies in folders[f] (named rel) to the listing, as Walk would: every entry that is
// not a folder, temporary files left out, and folders followed down (never through a link).
Status Gather(heldListing& out, std::size_t f, const std::string& rel, int depth) {
  const std::string path = out.root + "/" + rel;
  if (depth > kMaxDepth) return Failf("list %s: folders nested too deep", path);
  int dupd = ::dup(out.folders[f]);
  if (dupd < 0) return Fail(ErrnoError("open " + path, errno));
  DIR* d = ::fdopendir(dupd);
  if (d == nullptr) {
    ::close(dupd);
    return Fail(ErrnoError("open " + path, errno));
  }
  std::vector<std::string> sub;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(out.folders[f], e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      sub.emplace_back(n);
    } else if (!n.starts_with(kTmpPrefix)) {
      out.list().push_back(rel + "/" + std::string(n));
      out.in.push_back({static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(rel.size() + 1)});
    } else if (out.temps != nullptr) {
      out.temps->push_back(rel + "/" + std::string(n));
    }
  }
  ::closedir(d);
  for (const std::string& n : sub) {
    int fd = ::openat(out.folders[f], n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return Fail(ErrnoError("open " + path + "/" + n, errno));
    }
    out.folders.push_back(fd);
    VASK_CHECK(Gather(out, out.folders.size() - 1, rel + "/" + n, depth + 1));
  }
  return {};
}

}  // namespace

Result<std::string> FS::Clean(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos) {
    return Failf("carrier: bad name %q", name);
  }
  std::vector<std::string> stack;
  for (auto& part : SplitSlash(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(part));
  }
  if (stack.empty()) return Failf("carrier: bad name %q", name);
  std::string out;
  for (const auto& p : stack) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

Result<bool> FS::Exists(const std::string& name) const {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  VASK_CHECK(CheckNoLinks(Base(Root), parts, parts.size() - 1));
  std::string path = Join(Base(Root), rel);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrnoError("stat " + path, errno));
}

Result<std::vector<std::string>> FS::List(const std::string& prefix) const {
  VASK_TRY(auto rel, Clean(prefix));
  auto parts = SplitSlash(rel);
  VASK_CHECK(CheckNoLinks(Base(Root), parts, parts.size() - 1));
  std::vector<std::string> out;
  VASK_CHECK(Walk(Base(Root), rel, out));
  std::sort(out.begin(), out.end());
  return out;
}

Result<Bytes> FS::Read(const std::string& name, std::size_t limit) const {
  VASK_TRY(auto rel, Clean(name));
  std::string path = Join(Base(Root), rel);
  Fd f{OpenBeneath(Base(Root), rel, kReadFlags)};
  if (f.fd < 0) {
    auto parts = SplitSlash(rel);
    VASK_CHECK(CheckNoLinks(Base(Root), parts, parts.size() - 1));
    f.fd = ::open(path.c_str(), kReadFlags);
  }
  if (f.fd < 0) {
    if (errno == ENOENT) return Failf("%w: %s", errNotFound, name);
    return Fail(ErrnoError("open " + path, errno));
  }
  return ReadOpened(f.fd, path, name, limit);
}

Result<std::unique_ptr<Listing>> Store::ListForReading(const std::string& prefix) const {
  VASK_TRY(auto names, List(prefix));
  return std::unique_ptr<Listing>(std::make_unique<byName>(*this, std::move(names)));
}

Result<std::unique_ptr<Listing>> FS::ListForReading(const std::string& prefix) const {
  VASK_TRY(auto rel, Clean(prefix));
  const std::string root = Base(Root);
  int top = OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without openat2, or when the folder is missing or not a folder, the plain way gives the
  // same names and the usual errors.
  if (top < 0) return Store::ListForReading(prefix);
  auto out = std::make_unique<heldListing>(root);
  out->folders.push_back(top);
  VASK_CHECK(Gather(*out, 0, rel, 0));
  return std::unique_ptr<Listing>(std::move(out));
}

Status FS::Write(const std::string& name, ByteView data) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  const std::string root = Base(Root);
  VASK_CHECK(MakeDirs(root));
  // Make the folders on the way one by one (0700), refusing links, and flush each new
  // folder's parent so that the new entry survives a crash along with the file.
  std::string dir = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string next = dir + "/" + parts[i];
    struct stat st;
    if (::lstat(next.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(ErrnoError("open " + next, ELOOP));
      if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir " + next, ENOTDIR));
    } else if (errno != ENOENT) {
      return Fail(ErrnoError("stat " + next, errno));
    } else {
      if (::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("mkdir " + next, errno));
      }
      ::chmod(next.c_str(), 0700);  // mkdir is subject to the umask
      VASK_CHECK(FailPointForTests("syncdir"));
      if (hooks != nullptr && hooks->before) VASK_CHECK(hooks->before("syncdir"));
      VASK_CHECK(SyncDir(dir));
    }
    dir = next;
  }
  return WriteFileAtomic(Join(root, rel), data, std::string(kTmpPrefix), hooks);
}

Result<FileLock> FS::Lock(const std::string& name, std::chrono::milliseconds wait) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  const std::string root = Base(Root);
  VASK_CHECK(CheckNoLinks(root, parts, parts.size()));
  if (parts.size() > 1) {
    std::string dir = Join(root, rel.substr(0, rel.rfind('/')));
    if (!IsDir(dir)) VASK_CHECK(MakeDirs(dir));
  }
  return LockFile(Join(root, rel), wait);
}

Result<Store::Survey> FS::Look(const std::string& under) const {
  const std::string root = Base(Root);
  Survey out;
  auto top = ListDir(root);
  if (!top) {
    if (Is(top.error(), errFileNotFound)) return out;
    return Fail(top.error());
  }
  for (const auto& n : *top) {
    if (!IsTemporary(n)) continue;
    struct stat st;
    if (::lstat(Join(root, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.temporaries.push_back(n);
    }
  }
  VASK_TRY(auto rel, Clean(under));
  // The folders held open as for reading, their entries' kinds taken from the listing: no file
  // is looked up by its path. Otherwise the plain walk, which also gives the usual errors.
  if (int top = OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC); top >= 0) {
    heldListing held(root);
    held.folders.push_back(top);
    held.temps = &out.temporaries;
    VASK_CHECK(Gather(held, 0, rel, 0));
    out.files = std::move(held.list());
  } else {
    auto parts = SplitSlash(rel);
    VASK_CHECK(CheckNoLinks(root, parts, parts.size()));
    VASK_CHECK(Walk(root, rel, out.files, &out.temporaries));
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.temporaries.begin(), out.temporaries.end());
  return out;
}

Status FS::Remove(const std::string& name) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  VASK_CHECK(CheckNoLinks(Base(Root), parts, parts.size() - 1));
  return RemoveFile(Join(Base(Root), rel));
}

}  // namespace vask::carrier
