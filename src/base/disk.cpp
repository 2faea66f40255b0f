/*
 * Disk helpers built on Open, Read, Lstat and OpenFolder. ErrnoError turns an errno into an error
 * with a kind callers can test with Is. The whole-file reads all go through DiskReader::ReadRest,
 * which checks size before reading, and the folder reads add tighter limits and stamps on top.
 */
#include "base/disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vask {
// ENOENT also puts errFileNotFound's text first. ENOSPC and EDQUOT map to errNoSpace, EROFS to
// errReadOnly, EEXIST to errFileExists, and others get no kind. For example, "open a" with EROFS
// gives "open a: Read-only file system".
Error ErrnoError(const std::string& what, int err) {
  if (err == ENOENT)
    return Error::FromErrno(errFileNotFound.Text() + ": " + what, err, &errFileNotFound);
  const Error* kind = nullptr;
  if (err == ENOSPC || err == EDQUOT) kind = &errNoSpace;
  if (err == EROFS) kind = &errReadOnly;
  if (err == EEXIST) kind = &errFileExists;
  return Error::FromErrno(what + ": " + std::strerror(err), err, kind);
}

Result<Bytes> DiskReader::ReadRest(std::size_t limit, const std::string& name) {
  // The buffer is sized from Size() up front. A read returning 0 before it is full fails rather
  // than yielding a shorter result.
  if (Size() > limit) {
    return Failf("%w: %s (%d > %d)", errFileTooLarge, name, Size(),
                 static_cast<std::uint64_t>(limit));
  }
  Bytes out(static_cast<std::size_t>(Size()));
  std::size_t off = 0;
  while (off < out.size()) {
    VASK_TRY(std::size_t n, Read(std::span<std::uint8_t>(out).subspan(off)));
    if (n == 0) return Failf("read %s: the file ended early", name);
    off += n;
  }
  return out;
}

Result<Bytes> Disk::ReadAll(const std::string& path, std::size_t limit) {
  VASK_TRY(auto r, Open(path));
  return r->ReadRest(limit, path);
}

Result<std::unique_ptr<DiskLock>> Disk::LockIfFree(const std::string& path) {
  VASK_TRY(FileInfo info, Lstat(path));
  (void)info;
  return std::unique_ptr<DiskLock>();
}

Result<std::unique_ptr<DiskReader>> Disk::OpenBeneath(const std::string& root,
                                                      const std::string& rel) {
  // "a/b/c" opens folder "a/b" and then "c"; "c" opens folder "" and then "c".
  auto slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  VASK_TRY(auto folder, OpenFolder(root, dir));
  return folder->Open(name);
}

Result<std::size_t> DiskFolder::ReadSmall(std::string_view name,
                                          std::span<std::uint8_t> buf) const {
  const std::string path(name);
  VASK_TRY(auto r, Open(path));
  VASK_TRY(Bytes b, r->ReadRest(buf.size(), path));
  std::copy(b.begin(), b.end(), buf.begin());
  return b.size();
}

Result<std::size_t> DiskFolder::ReadListed(std::string_view name,
                                           std::span<std::uint8_t> buf) const {
  VASK_TRY(std::size_t n, ReadSmall(name, buf));
  // A file exactly buf.size() bytes long fails too, so a success is always strictly shorter than
  // buf. With a 4096-byte buf, a 4096-byte file is refused.
  if (n == buf.size()) return Failf("%w: %s (%d bytes or more)", errFileTooLarge, name, n);
  return n;
}

Result<std::size_t> DiskFolder::ReadStamped(std::string_view name, std::span<std::uint8_t> buf,
                                            FileStamp& stamp) const {
  VASK_TRY(FileInfo info, Lstat(std::string(name)));
  // The stamp is set from Lstat before the read, so it stays set even when the read then fails.
  stamp = StampOf(info);
  return ReadListed(name, buf);
}

Status DiskFolder::OneName(const std::string& path, const std::string& name) {
  // Empty, ".", ".." or any slash fail with EINVAL, as "open <path>/<name>: Invalid argument".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(ErrnoError("open " + path + "/" + name, EINVAL));
  }
  return {};
}

}  // namespace vask
