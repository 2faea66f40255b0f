#include "shell/content/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "shell/guard.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTmpPrefix = ".vask-tmp-";

struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::string> tmpName() {
  VASK_TRY(Bytes r, crypto::RandomBytes(8));
  return std::string(kTmpPrefix) + Hex(r);
}

Status writeAll(int fd, ByteView b, const std::string& what) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + what, errno));
    }
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buf, const std::string& what) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + what, errno));
  }
}

// Creates a temporary file exclusively in the folder (by descriptor): its name and its fd.
Result<std::pair<std::string, int>> makeTemp(int dirfd, const std::string& where) {
  for (int tries = 0; tries < 16; ++tries) {
    VASK_TRY(std::string name, tmpName());
    int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // exact, whatever the umask
      return std::make_pair(name, fd);
    }
    if (errno != EEXIST) return Fail(ErrnoError("create a temporary file in " + where, errno));
  }
  return Failf("create a temporary file in %s: no free name", where);
}

// The folder part and the last segment of a path.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  auto slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<std::string> contentRoot(session& s, const frame::ID& anchor) {
  if (s.library.empty()) {
    return Failf("you have named no library; say where it is with --library");
  }
  std::error_code ec;
  fs::path lib = fs::absolute(s.library, ec);
  if (ec) return Failf("%s: %s", s.library, ec.message());
  fs::path ledgers = fs::absolute(ledgersDir(s), ec);
  if (ec) return Failf("%s: %s", ledgersDir(s), ec.message());
  // Links resolved, so that neither a link to the ledgers nor "ledgers2" beside "ledgers"
  // fools the comparison.
  lib = fs::weakly_canonical(lib, ec);
  if (ec) return Failf("%s: %s", s.library, ec.message());
  ledgers = fs::weakly_canonical(ledgers, ec);
  if (ec) return Failf("%s: %s", ledgersDir(s), ec.message());
  if (within(lib, ledgers)) return Failf("the library does not sit inside the ledgers");
  for (fs::path dir = lib;; dir = dir.parent_path()) {
    if (PathExists((dir / "vask.json").string())) {
      return Failf("the library does not sit inside a carrier");
    }
    if (dir == dir.parent_path()) break;
  }
  std::string root = (lib / "vask" / anchor.String()).string();
  VASK_CHECK(MakeDirs(root));
  return root;
}

bool staysUnder(std::string_view root, std::string_view path) {
  if (root.empty() || path.size() <= root.size() + 1 || path.substr(0, root.size()) != root ||
      path[root.size()] != '/') {
    return false;
  }
  std::string_view rest = path.substr(root.size() + 1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest = rest.substr(slash + 1);
  }
}

Result<blobCheck> readBlob(const std::string& path, const content::Descriptor& d,
                           const chunkSink& sink) {
  using state = blobCheck::state;
  fdGuard f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return blobCheck{state::missing, ErrnoError("open " + path, errno)};
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return blobCheck{state::missing, ErrnoError("stat " + path, errno)};
  if (!S_ISREG(st.st_mode)) return blobCheck{state::missing, Errorf("%s: not a file", path)};
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != d.Size) return blobCheck{state::mismatch, d.Matches(d.Hash, size).error()};

  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, d.Size + 1)));
  crypto::Sha256Stream h;
  std::uint64_t total = 0;
  for (;;) {
    auto n = readSome(f.fd, buf, path);
    if (!n) return blobCheck{state::missing, n.error()};
    if (*n == 0) break;
    total += *n;
    // A file that grows while it is read is not the described content; stop at once.
    if (total > d.Size) break;
    ByteView chunk(buf.data(), *n);
    h.Update(chunk);
    if (sink) VASK_CHECK(sink(chunk));
  }
  frame::ID got;
  got.b = h.Final();
  if (auto m = d.Matches(got, total); !m) return blobCheck{state::mismatch, m.error()};
  return blobCheck{};
}

blobStage::~blobStage() {
  for (const staged& st : staged_) ::unlink(st.tmp.c_str());
}

Result<content::Descriptor> blobStage::Add(const chunkSource& source, std::string_view mediaType) {
  fdGuard dir{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(ErrnoError("open " + root_, errno));
  VASK_TRY(auto tmp, makeTemp(dir.fd, root_));
  fdGuard out{tmp.second};
  staged st{root_ + "/" + tmp.first, {}};
  // From here the temporary file is removed with the stage, or at once on failure.
  struct remover {
    const std::string* p;
    ~remover() {
      if (p != nullptr) ::unlink(p->c_str());
    }
  } rm{&st.tmp};

  st.d.MediaType = std::string(mediaType);
  KillPointForTests("blob-write");
  std::vector<std::uint8_t> buf(kChunk);
  crypto::Sha256Stream h;
  for (;;) {
    VASK_TRY(std::size_t n, source(buf));
    if (n == 0) break;
    ByteView chunk(buf.data(), n);
    h.Update(chunk);
    VASK_CHECK(writeAll(out.fd, chunk, st.tmp));
    st.d.Size += n;
  }
  st.d.Hash.b = h.Final();
  VASK_CHECK(content::Check(st.d));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close " + st.tmp, errno));
  rm.p = nullptr;
  staged_.push_back(std::move(st));
  return staged_.back().d;
}

namespace {

// Flushes the files to stable storage: each one alone when they are few, else their whole
// file system at once (by the folder open as `dirfd`).
Status flush(int dirfd, const std::vector<std::string>& paths) {
  if (paths.size() > kFlushEach) {
    if (::syncfs(dirfd) != 0) return Fail(ErrnoError("sync", errno));
    return {};
  }
  for (const std::string& p : paths) {
    fdGuard f{::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return Fail(ErrnoError("open " + p, errno));
    if (::fsync(f.fd) != 0) return Fail(ErrnoError("fsync " + p, errno));
  }
  return {};
}

}  // namespace

Status blobStage::Place() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  struct remover {
    const std::vector<staged>& all;
    ~remover() {
      for (const staged& st : all) ::unlink(st.tmp.c_str());
    }
  } rm{all};
  if (all.empty()) return {};
  fdGuard dir{::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(ErrnoError("open " + root_, errno));
  std::vector<std::string> tmps;
  for (const staged& st : all) tmps.push_back(st.tmp);
  VASK_CHECK(flush(dir.fd, tmps));

  std::vector<std::string> folders;
  for (const staged& st : all) {
    std::string path = content::BlobPath(root_, st.d);
    if (!staysUnder(root_, path)) return Failf("the blob path %q leaves the library", path);
    auto [folder, name] = splitLast(path);
    VASK_CHECK(MakeDirs(folder));
    KillPointForTests("blob-link");
    // Linking fails when anything is at the name already: an existing blob is never replaced.
    if (::link(st.tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      if (e == EPERM || e == EOPNOTSUPP || e == ENOSYS) {
        // A file system without hard links: move the file, still only onto a free name.
        if (::renameat2(AT_FDCWD, st.tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
            errno != EEXIST) {
          return Fail(ErrnoError("rename " + path, errno));
        }
      } else if (e != EEXIST) {
        return Fail(ErrnoError("link " + path, e));
      }
    }
    if (folders.empty() || folders.back() != folder) folders.push_back(folder);
  }
  // The new names, durable too, before any event names the blob.
  VASK_CHECK(FailPointForTests("blob-sync"));
  if (all.size() > kFlushEach) {
    if (::syncfs(dir.fd) != 0) return Fail(ErrnoError("sync " + root_, errno));
  } else {
    for (const std::string& f : folders) VASK_CHECK(SyncDir(f));
    // A blob folder made just now is an entry of the library's own folder.
    if (::fsync(dir.fd) != 0) return Fail(ErrnoError("fsync " + root_, errno));
  }
  for (const staged& st : all) {
    std::string path = content::BlobPath(root_, st.d);
    VASK_TRY(blobCheck c, readBlob(path, st.d, nullptr));
    if (c.found == blobCheck::state::mismatch) {
      return Failf("I wrote it and read it back and it did not match: %v", c.why);
    }
    if (c.found == blobCheck::state::missing) return Fail(c.why);
  }
  return {};
}

Result<content::Descriptor> storeBlob(const std::string& root, const chunkSource& source,
                                      std::string_view mediaType) {
  blobStage stage(root);
  VASK_TRY(content::Descriptor d, stage.Add(source, mediaType));
  VASK_CHECK(stage.Place());
  return d;
}

Result<outFolder> outFolder::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return outFolder(fd, path);
}

outFolder::~outFolder() {
  if (fd_ < 0) return;
  for (const staged& st : staged_) ::unlinkat(fd_, st.tmp.c_str(), 0);
  ::close(fd_);
}

Result<bool> outFolder::Write(std::string_view rel,
                              const std::function<Result<bool>(const chunkSink&)>& fill) {
  if (!staysUnder(path_, path_ + "/" + std::string(rel))) {
    return Failf("%q would leave the destination", rel);
  }
  VASK_TRY(auto tmp, makeTemp(fd_, path_));
  fdGuard out{tmp.second};
  bool kept = false;
  struct remover {
    int at;
    const std::string& name;
    const bool& kept;
    ~remover() {
      if (!kept) ::unlinkat(at, name.c_str(), 0);
    }
  } rm{fd_, tmp.first, kept};

  std::string target = path_ + "/" + std::string(rel);
  VASK_TRY(bool keep, fill([&](ByteView b) { return writeAll(out.fd, b, target); }));
  if (!keep) return false;
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close " + target, errno));
  staged_.push_back(staged{tmp.first, std::string(rel)});
  kept = true;
  return true;
}

Status outFolder::Commit() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  std::size_t done = 0;
  struct remover {
    int at;
    const std::vector<staged>& all;
    const std::size_t& done;
    ~remover() {
      for (std::size_t i = done; i < all.size(); ++i) ::unlinkat(at, all[i].tmp.c_str(), 0);
    }
  } rm{fd_, all, done};
  if (all.empty()) return {};
  std::vector<std::string> tmps;
  for (const staged& st : all) tmps.push_back(path_ + "/" + st.tmp);
  VASK_CHECK(flush(fd_, tmps));

  for (; done < all.size(); ++done) {
    const staged& st = all[done];
    // Descend one folder at a time, making what is missing and never following a link.
    std::vector<std::unique_ptr<fdGuard>> held;
    int at = fd_;
    std::string where = path_;
    std::string_view rest = st.rel;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      std::string seg(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
      where += "/" + seg;
      if (::mkdirat(at, seg.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("mkdir " + where, errno));
      }
      int next = ::openat(at, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return Failf("%s is not a folder", where);
        return Fail(ErrnoError("open " + where, errno));
      }
      held.push_back(std::make_unique<fdGuard>());
      held.back()->fd = next;
      at = next;
    }
    // Renaming replaces whatever file or link has the name; it never writes through a link.
    std::string name(rest);
    if (::renameat(fd_, st.tmp.c_str(), at, name.c_str()) != 0) {
      return Fail(ErrnoError("rename " + where + "/" + name, errno));
    }
  }
  return {};
}

}  // namespace vask::shell
