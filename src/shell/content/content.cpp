#include "shell/content/content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "event/event.h"
#include "shell/content/library.h"
#include "shell/guard.h"
#include "shell/payload.h"
#include "shell/reply.h"

namespace vask::shell {
namespace {

struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A source that reads an open file to its end.
chunkSource fileSource(int fd, const std::string& what) {
  return [fd, what](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read " + what, errno));
    }
  };
}

// A source that gives the bytes.
chunkSource bytesSource(ByteView b) {
  return [b](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), b.size());
    std::copy_n(b.begin(), n, buf.begin());
    b = b.subspan(n);
    return n;
  };
}

// Opens a plain file for reading without following a link and without waiting on a FIFO
// that took its place since it was looked at.
Result<int> openPlain(int dirfd, const std::string& name, const std::string& shown) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + shown, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("a special file at %s; a tree takes only files", shown);
  }
  return fd;
}

// The entry names of an open folder, in byte order.
Result<std::vector<std::string>> namesIn(int dirfd, const std::string& shown) {
  int d = ::dup(dirfd);
  if (d < 0) return Fail(ErrnoError("open " + shown, errno));
  DIR* dp = ::fdopendir(d);
  if (dp == nullptr) {
    int e = errno;
    ::close(d);
    return Fail(ErrnoError("open " + shown, e));
  }
  ::rewinddir(dp);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dp)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int e = errno;
  ::closedir(dp);
  if (e != 0) return Fail(ErrnoError("read " + shown, e));
  std::sort(names.begin(), names.end());
  return names;
}

struct walkState {
  blobStage& stage;
  std::vector<content::TreeEntry> entries;
  std::size_t files = 0;  // plain files met; more than the tree limit are counted, not stored
  progressTask& task;
};

// Walks a folder depth first in byte order of the names, storing every plain file as a blob.
Status walk(int dirfd, const std::string& rel, walkState& w) {
  VASK_TRY(std::vector<std::string> names, namesIn(dirfd, rel.empty() ? "." : rel));
  for (const std::string& name : names) {
    std::string path = rel.empty() ? name : rel + "/" + name;
    // Names read from the disk are shown escaped.
    std::string shown = escapePayload(AsBytes(path));
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("stat " + shown, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return Failf("a symbolic link at %s; a tree must mean one thing", shown);
    }
    if (S_ISDIR(st.st_mode)) {
      fdGuard sub{::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (sub.fd < 0) {
        if (errno == ELOOP)
          return Failf("a symbolic link at %s; a tree must mean one thing", shown);
        return Fail(ErrnoError("open " + shown, errno));
      }
      VASK_CHECK(walk(sub.fd, path, w));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Failf("a special file at %s; a tree takes only files", shown);
    ++w.files;
    w.task.step(w.files);
    if (w.files > content::kMaxTreeEntries) continue;  // the tree will be refused; keep walking
    VASK_TRY(int fd, openPlain(dirfd, name, shown));
    fdGuard f{fd};
    VASK_TRY(content::Descriptor d, w.stage.Add(fileSource(fd, shown), content::kOctetStream));
    w.entries.push_back(content::TreeEntry{path, d.Size, d.Hash, ""});
  }
  return {};
}

void note(session& s, const std::string& text) {
  *s.notes << text;
  s.notes->flush();
}

// Cheap checks before a blob is carried out, so that nothing is made for a blob that is not
// there: missing when it is not a regular file, mismatch when its size is wrong.
blobCheck::state probe(const std::string& path, const content::Descriptor& d) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return blobCheck::state::missing;
  if (static_cast<std::uint64_t>(st.st_size) != d.Size) return blobCheck::state::mismatch;
  return blobCheck::state::ok;
}

// Carries one blob out to `rel` below the folder, verified as it streams; the file appears
// only when every byte matched. Gives what was found.
Result<blobCheck::state> carryBlob(outFolder& out, const std::string& rel, const std::string& path,
                                   const content::Descriptor& d) {
  if (auto p = probe(path, d); p != blobCheck::state::ok) return p;
  blobCheck::state found = blobCheck::state::ok;
  VASK_CHECK(out.Write(rel, [&](const chunkSink& sink) -> Result<bool> {
    VASK_TRY(blobCheck c, readBlob(path, d, sink));
    found = c.found;
    return found == blobCheck::state::ok;
  }));
  return found;
}

}  // namespace

std::string mediaTypeOf(std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : AsciiLower(last.substr(dot));
  if (ext == ".md") return "text/markdown";
  if (ext == ".txt") return "text/plain";
  if (ext == ".json") return "application/json";
  return std::string(content::kOctetStream);
}

Result<content::Descriptor> putBlob(const std::string& root, ByteView b,
                                    std::string_view mediaType) {
  return storeBlob(root, bytesSource(b), mediaType);
}

Result<content::Descriptor> importFile(const std::string& root, const std::string& path,
                                       progress* meter) {
  std::string shown = escapePayload(AsBytes(path));
  VASK_TRY(int fd, openPlain(AT_FDCWD, path, shown));
  fdGuard f{fd};
  if (meter == nullptr) return storeBlob(root, fileSource(fd, path), mediaTypeOf(path));
  struct stat st;
  std::uint64_t total = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  progressTask task(meter, "bringing " + shown, progress::unit::bytes);
  std::uint64_t read = 0;
  chunkSource counted = [src = fileSource(fd, path), &task, &read,
                         total](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    VASK_TRY(std::size_t n, src(buf));
    read += n;
    // A file that grew while it is read shows only what was read.
    task.step(read, read <= total ? total : 0);
    return n;
  };
  return storeBlob(root, counted, mediaTypeOf(path));
}

Result<content::Descriptor> importFolder(const std::string& root, const std::string& folder,
                                         progress* meter) {
  fdGuard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(ErrnoError("open " + escapePayload(AsBytes(folder)), errno));
  // Every blob is staged first and placed at the end, so that all of them are made durable
  // with one flush; a walk that fails leaves nothing behind.
  blobStage stage(root);
  progressTask task(meter, "bringing " + escapePayload(AsBytes(folder)), progress::unit::files);
  walkState w{stage, {}, 0, task};
  VASK_CHECK(walk(dir.fd, "", w));
  if (w.files == 0) return Failf("the folder is empty; there is nothing to bring");
  if (w.files > content::kMaxTreeEntries) {
    return Fail(Wrap("%w: %d entries, limit %d", content::errBadDescriptor, w.files,
                     content::kMaxTreeEntries));
  }
  VASK_TRY(Bytes doc, content::EncodeTree(std::move(w.entries)));
  VASK_TRY(content::Descriptor d, stage.Add(bytesSource(doc), content::kTreeMediaType));
  VASK_CHECK(stage.Place());
  return d;
}

Result<std::string> doImport(session& s, const request& r) {
  VASK_CHECK(utf8Word("the address", r.address));
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  VASK_TRY(std::string root, contentRoot(s, l->car->Anchor()));

  Result<content::Descriptor> d = Failf("there is no such thing");
  struct stat st;
  if (::lstat(r.path.c_str(), &st) != 0) {
    // the reason stands
  } else if (S_ISLNK(st.st_mode)) {
    d = Failf("it is a symbolic link, and it would make the tree's identity a lie");
  } else if (S_ISREG(st.st_mode)) {
    d = importFile(root, r.path, s.meter.get());
  } else if (S_ISDIR(st.st_mode)) {
    d = importFolder(root, r.path, s.meter.get());
  } else {
    d = Failf("it is neither a file nor a folder");
  }
  if (!d) {
    return Sprintf("brought it but did not write it — %s. The source is untouched.",
                   d.error().Text());
  }

  VASK_TRY(Bytes payload, d->Encode());
  VASK_TRY(event::Signed signed_, l->record(r.address, kVerbContentPut, std::move(payload)));
  return Sprintf("brought it, checked it, wrote it. %s", signed_.ID.String());
}

namespace {

// Stages every entry of the tree whose blob is there and sound; gives how many.
Result<std::size_t> exportInto(session& s, const openLedger& l, outFolder& out,
                               const content::Tree& tree) {
  VASK_TRY(std::string root, contentRoot(s, l.car->Anchor()));
  std::size_t count = 0;
  for (const content::TreeEntry& entry : tree.Entries) {
    content::Descriptor d{entry.Hash, entry.Size, std::string(content::kOctetStream)};
    std::string path = content::BlobPath(root, d);
    std::string shown = escapePayload(AsBytes(entry.Path));
    blobCheck::state found = blobCheck::state::missing;
    if (staysUnder(root, path)) {
      VASK_TRY(found, carryBlob(out, entry.Path, path, d));
    }
    if (found == blobCheck::state::missing) {
      note(s, Sprintf("(%s from the tree is not in the library; left behind)\n", shown));
    } else if (found == blobCheck::state::mismatch) {
      note(s, Sprintf("(%s does not match its witness; left behind)\n", shown));
    } else {
      ++count;
    }
  }
  return count;
}

// Carries out what the ledger holds at the address and below into the folder (staged).
Result<std::int64_t> carryInto(session& s, const openLedger& l, const std::string& address,
                               outFolder& out) {
  std::int64_t count = 0;
  for (const frame::ID& id : l.led->Order()) {
    const event::Signed* e = l.led->Get(id);
    if (e == nullptr) continue;
    const std::string& addr = e->Event.Address;
    if (addr != address &&
        !(addr.size() > address.size() && addr.compare(0, address.size(), address) == 0 &&
          addr[address.size()] == '/')) {
      continue;
    }
    if (e->Event.Verb != kVerbContentPut) {
      if (e->Event.Payload.empty()) continue;
      ByteView payload = e->Event.Payload;
      VASK_CHECK(
          out.Write(id.String().substr(0, 16) + ".txt", [&](const chunkSink& sink) -> Result<bool> {
            VASK_CHECK(sink(payload));
            return true;
          }));
      ++count;
      continue;
    }

    auto d = content::Decode(e->Event.Payload);
    if (!d) continue;
    VASK_TRY(std::string root, contentRoot(s, l.car->Anchor()));
    std::string path = content::BlobPath(root, *d);
    blobCheck::state found = blobCheck::state::missing;
    if (!staysUnder(root, path)) {
      // the blob cannot be anywhere else
    } else if (d->MediaType == content::kTreeMediaType) {
      Bytes doc;
      bool hold = d->Size <= content::kMaxTreeBytes;
      VASK_TRY(blobCheck c, readBlob(path, *d, [&](ByteView b) -> Status {
                 if (hold) doc.insert(doc.end(), b.begin(), b.end());
                 return {};
               }));
      found = c.found;
      if (found == blobCheck::state::ok) {
        // A tree too large to hold cannot be read as one, like any tree that does not decode.
        if (!hold) continue;
        auto tree = content::DecodeTree(doc);
        doc = Bytes();
        if (!tree) continue;
        VASK_TRY(std::size_t n, exportInto(s, l, out, *tree));
        count += static_cast<std::int64_t>(n);
        continue;
      }
    } else {
      VASK_TRY(found, carryBlob(out, d->Hash.String().substr(0, 16) + d->Extension(), path, *d));
      if (found == blobCheck::state::ok) {
        ++count;
        continue;
      }
    }
    note(s, found == blobCheck::state::missing
                ? Sprintf("(%s is not in the library; left behind)\n", d->Hash.Short())
                : Sprintf("(%s does not match its witness; left behind)\n", d->Hash.Short()));
  }
  return count;
}

}  // namespace

Result<std::size_t> exportTree(session& s, const openLedger& l, const std::string& dest,
                               const content::Tree& tree) {
  VASK_TRY(outFolder out, outFolder::Open(dest));
  auto n = exportInto(s, l, out, tree);
  // What was staged before a failure is still put out.
  Status committed = out.Commit();
  if (!n) return n;
  VASK_CHECK(committed);
  return n;
}

Result<std::string> doCarryAddress(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  VASK_CHECK(outsideCarriers(s, r.path));
  VASK_CHECK(MakeDirs(r.path));
  VASK_TRY(outFolder out, outFolder::Open(r.path));
  const std::size_t before = l->led->Len();
  auto count = carryInto(s, *l, r.address, out);
  // The files are staged as they are read and put in place together; what was staged before
  // a failure is still put out.
  Status committed = out.Commit();
  if (!count) return Fail(count.error());
  VASK_CHECK(committed);
  if (l->led->Len() != before) return Failf("export changed the ledger; that must never happen");
  return Sprintf("carried; %s put out as files. Nothing in the ledger moved.",
                 countOf(*count, "writing"));
}

}  // namespace vask::shell
