#include "carrier/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "base/replace.h"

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

// Refuses a path whose folders below the root include a symbolic link, so that no name can
// be redirected outside the root by a link planted in the carrier folder. Checks the first
// `count` elements of rel; missing elements end the check (the caller's own call reports
// them).
Status CheckNoLinks(Disk& disk, const std::string& root, const std::vector<std::string>& parts,
                    std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    path += "/" + parts[i];
    auto st = disk.Lstat(path);
    if (!st) {
      if (Is(st.error(), errFileNotFound)) return {};
      return Fail(st.error());
    }
    if (st->kind == FileKind::link) return Fail(ErrnoError("open " + path, ELOOP));
    if (st->kind != FileKind::folder) return {};
  }
  return {};
}

bool IsTemporary(std::string_view rel) { return BaseOf(rel).starts_with(kTmpPrefix); }

// Every file at any depth under rel into out; temporary files into temps, or skipped when
// temps is null.
Status Walk(Disk& disk, const std::string& root, const std::string& rel,
            std::vector<std::string>& out, std::vector<std::string>* temps = nullptr) {
  std::string path = Join(root, rel);
  auto st = disk.Lstat(path);
  if (!st) {
    if (Is(st.error(), errFileNotFound)) return {};
    return Fail(st.error());
  }
  if (st->kind != FileKind::folder) {
    if (!IsTemporary(rel)) {
      out.push_back(rel);
    } else if (temps != nullptr) {
      temps->push_back(rel);
    }
    return {};
  }
  auto names = disk.List(path);
  if (!names) {
    if (Is(names.error(), errFileNotFound)) return {};
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    VASK_CHECK(Walk(disk, root, rel.empty() ? n : rel + "/" + n, out, temps));
  }
  return {};
}

// The whole of an opened file (shown as path, asked for as name), if it is at most `limit`
// bytes long.
Result<Bytes> ReadOpened(DiskReader& r, const std::string& path, const std::string& name,
                         std::size_t limit) {
  if (r.Size() > limit) {
    return Failf("%w: %s (%d > %d)", errOverLimit, name, r.Size(),
                 static_cast<std::uint64_t>(limit));
  }
  Bytes out(static_cast<std::size_t>(r.Size()));
  std::size_t off = 0;
  while (off < out.size()) {
    auto n = r.Read(std::span<std::uint8_t>(out).subspan(off));
    if (!n) return Fail(n.error());
    if (*n == 0) return Failf("%w: %s", errShortRead, path);
    off += *n;
  }
  return out;
}

// An open that failed: errNotFound for a missing file, else the error as it is.
Error OpenFailed(const Error& err, const std::string& name) {
  if (Is(err, errFileNotFound)) return Errorf("%w: %s", errNotFound, name);
  return err;
}

}  // namespace

Result<std::size_t> Listing::ReadInto(std::size_t i, std::span<std::uint8_t> buf) const {
  VASK_TRY(Bytes b, Read(i, buf.size()));
  std::copy(b.begin(), b.end(), buf.begin());
  return b.size();
}

namespace {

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
  Result<Bytes> Read(std::size_t i, std::size_t limit) const override {
    const std::string& name = names[i];
    auto r = folders[in[i].folder]->Open(name.substr(in[i].base));
    if (!r) return Fail(OpenFailed(r.error(), name));
    return ReadOpened(**r, root + "/" + name, name, limit);
  }
  // A file listed as a regular file is read in the fewest calls; anything else as Read reads.
  Result<std::size_t> ReadInto(std::size_t i, std::span<std::uint8_t> buf) const override {
    const std::string& name = names[i];
    const DiskFolder& folder = *folders[in[i].folder];
    const std::string_view own = std::string_view(name).substr(in[i].base);
    auto n = in[i].file ? folder.ReadListed(own, buf) : folder.ReadSmall(own, buf);
    if (!n) return Fail(OpenFailed(n.error(), name));
    return *n;
  }
  Result<std::size_t> ReadStamped(std::size_t i, std::span<std::uint8_t> buf,
                                  std::optional<FileStamp>& stamp) const override {
    stamp.reset();
    if (!in[i].file) return ReadInto(i, buf);
    const std::string& name = names[i];
    FileStamp st;
    auto n = folders[in[i].folder]->ReadStamped(std::string_view(name).substr(in[i].base), buf, st);
    if (!n) return Fail(OpenFailed(n.error(), name));
    stamp = st;
    return *n;
  }
  std::optional<FileStamp> Stamp(std::size_t i) const override {
    auto info = folders[in[i].folder]->Lstat(names[i].substr(in[i].base));
    if (!info || info->kind != FileKind::file) return std::nullopt;
    return StampOf(*info);
  }

  struct place {
    std::uint32_t folder;  // in folders
    std::uint32_t base;    // where the file's own name begins in its listed name
    bool file;             // its folder listed it as a regular file
  };
  std::string root;
  std::vector<std::unique_ptr<DiskFolder>> folders;
  std::vector<place> in;                      // beside names
  std::vector<std::string>* temps = nullptr;  // temporary files go here when given
  std::string skip;                           // a folder right under the top not walked
  bool sawTemporaries = false;
  std::vector<std::string>& list() { return names; }
  bool SawTemporaries() const override { return sawTemporaries; }
};

// Folders nest no deeper than this below a listed prefix (objects are one level down).
constexpr int kMaxDepth = 16;

// Adds what lies in folders[f] (named rel) to the listing, as Walk would: every entry that is
// not a folder, temporary files left out, and folders followed down (never through a link).
Status Gather(heldListing& out, std::size_t f, const std::string& rel, int depth) {
  if (depth > kMaxDepth) return Failf("list %s/%s: folders nested too deep", out.root, rel);
  VASK_TRY(auto entries, out.folders[f]->Entries());
  std::vector<std::string> sub;
  for (auto& e : entries) {
    if (e.kind == FileKind::folder) {
      if (depth == 0 && e.name == out.skip) continue;
      sub.push_back(std::move(e.name));
    } else if (!std::string_view(e.name).starts_with(kTmpPrefix)) {
      out.list().push_back(rel + "/" + e.name);
      out.in.push_back({static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(rel.size() + 1),
                        e.kind == FileKind::file});
    } else {
      out.sawTemporaries = true;
      if (out.temps != nullptr) out.temps->push_back(rel + "/" + e.name);
    }
  }
  for (const std::string& n : sub) {
    auto d = out.folders[f]->Folder(n);
    if (!d) {
      if (Is(d.error(), errFileNotFound)) continue;  // gone since it was listed
      return Fail(d.error());
    }
    out.folders.push_back(std::move(*d));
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
  VASK_CHECK(CheckNoLinks(disk(), Base(Root), parts, parts.size() - 1));
  auto st = disk().Lstat(Join(Base(Root), rel));
  if (st) return true;
  if (Is(st.error(), errFileNotFound)) return false;
  return Fail(st.error());
}

Result<std::vector<std::string>> FS::List(const std::string& prefix) const {
  VASK_TRY(auto rel, Clean(prefix));
  auto parts = SplitSlash(rel);
  VASK_CHECK(CheckNoLinks(disk(), Base(Root), parts, parts.size() - 1));
  std::vector<std::string> out;
  VASK_CHECK(Walk(disk(), Base(Root), rel, out));
  std::sort(out.begin(), out.end());
  return out;
}

Result<Bytes> FS::Read(const std::string& name, std::size_t limit) const {
  VASK_TRY(auto rel, Clean(name));
  auto r = disk().OpenBeneath(Base(Root), rel);
  if (!r) return Fail(OpenFailed(r.error(), name));
  return ReadOpened(**r, Join(Base(Root), rel), name, limit);
}

Result<std::unique_ptr<Listing>> Store::ListForReading(const std::string& prefix) const {
  VASK_TRY(auto names, List(prefix));
  return std::unique_ptr<Listing>(std::make_unique<byName>(*this, std::move(names)));
}

Result<std::unique_ptr<Listing>> FS::ListForReading(const std::string& prefix) const {
  VASK_TRY(auto rel, Clean(prefix));
  const std::string root = Base(Root);
  auto top = disk().OpenFolder(root, rel);
  // When the folder is missing or not a folder, the plain way gives the same names and the
  // usual errors.
  if (!top) return Store::ListForReading(prefix);
  auto out = std::make_unique<heldListing>(root);
  out->folders.push_back(std::move(*top));
  VASK_CHECK(Gather(*out, 0, rel, 0));
  return std::unique_ptr<Listing>(std::move(out));
}

Status FS::Write(const std::string& name, ByteView data) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  const std::string root = Base(Root);
  VASK_CHECK(MakeDirs(disk(), root));
  // From the root down every step is taken on a folder held open, as reads take them: the
  // folders on the way made one by one (0700), a link refused, and each new folder's parent
  // flushed so that the new entry survives a crash along with the file.
  VASK_TRY(std::unique_ptr<DiskFolder> at, disk().OpenFolder(root, ""));
  std::string dir = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string next = dir + "/" + parts[i];
    auto st = at->Lstat(parts[i]);
    if (st) {
      if (st->kind == FileKind::link) return Fail(ErrnoError("open " + next, ELOOP));
      if (st->kind != FileKind::folder) return Fail(ErrnoError("mkdir " + next, ENOTDIR));
    } else if (!Is(st.error(), errFileNotFound)) {
      return Fail(st.error());
    } else {
      if (auto made = at->MakeDir(parts[i]); !made && !Is(made.error(), errFileExists)) {
        return made;
      }
      Status flushed = FailPointForTests("syncdir");
      if (flushed) flushed = at->Sync();
      VASK_CHECK(FolderFlushed(disk(), dir, std::move(flushed)));
    }
    auto sub = at->Folder(parts[i]);
    if (!sub) {
      if (sub.error().Errno() == ELOOP) return Fail(ErrnoError("open " + next, ELOOP));
      return Fail(sub.error());
    }
    at = std::move(*sub);
    dir = next;
  }
  return WriteFileAtomicIn(disk(), *at, dir, parts.back(), data, std::string(kTmpPrefix));
}

Result<FileLock> FS::Lock(const std::string& name, std::chrono::milliseconds wait) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  const std::string root = Base(Root);
  VASK_CHECK(CheckNoLinks(disk(), root, parts, parts.size()));
  if (parts.size() > 1) {
    std::string dir = Join(root, FolderOf(rel));
    if (!IsDir(disk(), dir)) VASK_CHECK(MakeDirs(disk(), dir));
  }
  return LockFile(disk(), Join(root, rel), wait);
}

Result<Store::Survey> FS::Look(const std::string& under, const std::string& skip) const {
  const std::string root = Base(Root);
  Survey out;
  auto top = disk().List(root);
  if (!top) {
    if (Is(top.error(), errFileNotFound)) return out;
    return Fail(top.error());
  }
  for (const auto& n : *top) {
    if (!IsTemporary(n)) continue;
    auto st = disk().Lstat(Join(root, n));
    if (st && st->kind == FileKind::file) out.temporaries.push_back(n);
  }
  VASK_TRY(auto rel, Clean(under));
  // The folders held open as for reading, their entries' kinds taken from the listing: no file
  // is looked up by its path. Otherwise the plain walk, which also gives the usual errors.
  if (auto top = disk().OpenFolder(root, rel)) {
    heldListing held(root);
    held.folders.push_back(std::move(*top));
    held.temps = &out.temporaries;
    held.skip = skip;
    VASK_CHECK(Gather(held, 0, rel, 0));
    out.files = std::move(held.list());
  } else {
    auto parts = SplitSlash(rel);
    VASK_CHECK(CheckNoLinks(disk(), root, parts, parts.size()));
    VASK_CHECK(Walk(disk(), root, rel, out.files, &out.temporaries));
    if (!skip.empty()) {
      const std::string below = rel + "/" + skip + "/";
      for (auto* v : {&out.files, &out.temporaries}) {
        std::erase_if(*v, [&](const std::string& f) { return f.starts_with(below); });
      }
    }
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.temporaries.begin(), out.temporaries.end());
  return out;
}

Status FS::Remove(const std::string& name) {
  VASK_TRY(auto rel, Clean(name));
  auto parts = SplitSlash(rel);
  VASK_CHECK(CheckNoLinks(disk(), Base(Root), parts, parts.size() - 1));
  const std::string path = Join(Base(Root), rel);
  if (auto gone = disk().Unlink(path); !gone) {
    if (Is(gone.error(), errFileNotFound)) return {};
    return gone;
  }
  // The name is gone for good only once its folder is flushed.
  return SyncDir(disk(), FolderOf(path));
}

Result<std::vector<std::string>> FS::Top() const {
  const std::string root = Base(Root);
  std::vector<std::string> out;
  auto names = disk().List(root);
  if (!names) {
    if (Is(names.error(), errFileNotFound)) return out;
    return Fail(names.error());
  }
  for (const auto& n : *names) {
    if (IsTemporary(n)) continue;
    auto st = disk().Lstat(Join(root, n));
    if (st && st->kind == FileKind::file) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vask::carrier
