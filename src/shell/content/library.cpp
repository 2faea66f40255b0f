#include "shell/content/library.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "shell/guard.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;  // for joining and comparing paths only; the disk is Fs()

// Creates a temporary file (0600) exclusively in the folder: its name and its writer.
Result<std::pair<std::string, std::unique_ptr<DiskWriter>>> makeTemp(const std::string& where) {
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = TempName();
    auto made = Fs().Create(where + "/" + name);
    if (made) return std::make_pair(std::move(name), std::move(*made));
    if (Is(made.error(), errFileExists)) continue;
    // A folder that is not there, or is no folder, is said as such.
    auto at = Fs().Stat(where);
    if (!at) return Fail(said(at.error(), "open " + where));
    if (at->kind != FileKind::folder) return Fail(ErrnoError("open " + where, ENOTDIR));
    return Fail(said(made.error(), "create a temporary file in " + where));
  }
  return Failf("create a temporary file in %s: no free name", where);
}

// Closes a staged file's writer if it is still open.
template <class Staged>
Status closeStaged(Staged& st, const std::string& what) {
  if (st.w == nullptr) return {};
  auto w = std::move(st.w);
  if (auto closed = w->Close(); !closed) return Fail(said(closed.error(), "close " + what));
  return {};
}

// Makes the staged files' bytes durable: each through its own writer when they are few (and
// all still open), else by one flush of the file system that holds `folder`, which costs about
// as much as a single file's.
template <class Staged>
Status flushStaged(std::vector<Staged>& all, const std::string& folder) {
  bool each = all.size() <= kFlushEach &&
              std::all_of(all.begin(), all.end(), [](const Staged& st) { return st.w != nullptr; });
  if (!each) return Fs().SyncAll(folder);
  for (Staged& st : all) {
    VASK_CHECK(st.w->Sync());
    auto w = std::move(st.w);
    VASK_CHECK(w->Close());
  }
  return {};
}

// The folder part and the last segment of a path.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  auto slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A failed resolution as it has always been said: "<path>: <reason>".
Error unresolved(const std::string& path, const Error& e) {
  return e.Errno() != 0 ? Errorf("%s: %s", path, std::string(std::strerror(e.Errno())))
                        : Errorf("%s: %s", path, e.Text());
}

}  // namespace

Result<std::string> contentRoot(session& s, const frame::ID& anchor) {
  if (s.library.empty()) {
    return Failf("you have named no library; say where it is with --library");
  }
  // Links resolved, so that neither a link to the ledgers nor "ledgers2" beside "ledgers"
  // fools the comparison.
  auto lib = Fs().Resolve(s.library);
  if (!lib) return Fail(unresolved(s.library, lib.error()));
  auto ledgers = Fs().Resolve(ledgersDir(s));
  if (!ledgers) return Fail(unresolved(ledgersDir(s), ledgers.error()));
  if (within(fs::path(*lib), fs::path(*ledgers))) {
    return Failf("the library does not sit inside the ledgers");
  }
  for (fs::path dir = *lib;; dir = dir.parent_path()) {
    if (PathExists((dir / "vask.json").string())) {
      return Failf("the library does not sit inside a carrier");
    }
    if (dir == dir.parent_path()) break;
  }
  std::string root = (fs::path(*lib) / "vask" / anchor.String()).string();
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
  // Never through a link, never waiting on a FIFO; only a regular file opens.
  auto opened = Fs().Open(path);
  if (!opened) {
    if (auto there = Fs().Lstat(path);
        there && there->kind != FileKind::file && there->kind != FileKind::link) {
      return blobCheck{state::missing, Errorf("%s: not a file", path)};
    }
    return blobCheck{state::missing, opened.error()};
  }
  DiskReader& r = **opened;
  std::uint64_t size = r.Size();
  if (size != d.Size) return blobCheck{state::mismatch, d.Matches(d.Hash, size).error()};

  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, d.Size + 1)));
  crypto::Sha256Stream h;
  std::uint64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return blobCheck{state::missing, said(n.error(), "read " + path)};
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
  for (staged& st : staged_) {
    st.w.reset();
    (void)Fs().Unlink(st.tmp);
  }
}

Result<content::Descriptor> blobStage::Add(const chunkSource& source, std::string_view mediaType) {
  VASK_TRY(auto tmp, makeTemp(root_));
  staged st{root_ + "/" + tmp.first, {}, std::move(tmp.second)};
  // From here the temporary file is removed with the stage, or at once on failure.
  struct remover {
    const std::string* p;
    ~remover() {
      if (p != nullptr) (void)Fs().Unlink(*p);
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
    VASK_CHECK(st.w->Write(chunk));
    st.d.Size += n;
  }
  st.d.Hash.b = h.Final();
  VASK_CHECK(content::Check(st.d));
  // Past kFlushEach files the whole file system is flushed at once: none need stay open.
  if (staged_.size() >= kFlushEach) {
    VASK_CHECK(closeStaged(st, st.tmp));
    if (staged_.size() == kFlushEach) {
      for (staged& o : staged_) VASK_CHECK(closeStaged(o, o.tmp));
    }
  }
  rm.p = nullptr;
  staged_.push_back(std::move(st));
  return staged_.back().d;
}

Status blobStage::Place() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  struct remover {
    std::vector<staged>& all;
    ~remover() {
      for (staged& st : all) {
        st.w.reset();
        if (!st.tmp.empty()) (void)Fs().Unlink(st.tmp);
      }
    }
  } rm{all};
  if (all.empty()) return {};
  Disk& disk = Fs();
  VASK_CHECK(flushStaged(all, root_));

  std::vector<std::string> folders;
  for (staged& st : all) {
    std::string path = content::BlobPath(root_, st.d);
    if (!staysUnder(root_, path)) return Failf("the blob path %q leaves the library", path);
    auto [folder, name] = splitLast(path);
    VASK_CHECK(MakeDirs(folder));
    KillPointForTests("blob-link");
    // Only onto a free name: an existing blob is never replaced.
    if (auto put = LinkOrMove(st.tmp, path); !put && !Is(put.error(), errFileExists)) return put;
    // The temporary name goes before the folders are flushed, so that a power cut after the
    // blob was answered cannot bring it back.
    if (auto gone = disk.Unlink(st.tmp); gone || Is(gone.error(), errFileNotFound)) st.tmp.clear();
    if (folders.empty() || folders.back() != folder) folders.push_back(folder);
  }
  // The new names, durable too, before any event names the blob.
  VASK_CHECK(FailPointForTests("blob-sync"));
  if (all.size() > kFlushEach) {
    VASK_CHECK(disk.SyncAll(root_));
  } else {
    for (const std::string& f : folders) VASK_CHECK(SyncDir(f));
    // A blob folder made just now is an entry of the library's own folder.
    VASK_CHECK(SyncDir(root_));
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
  VASK_TRY(auto top, Fs().OpenFolder(path, ""));
  return outFolder(std::move(top), path);
}

outFolder::~outFolder() {
  if (top_ == nullptr) return;
  for (staged& st : staged_) {
    st.w.reset();
    (void)Fs().Unlink(path_ + "/" + st.tmp);
  }
}

Result<bool> outFolder::Write(std::string_view rel,
                              const std::function<Result<bool>(const chunkSink&)>& fill) {
  if (!staysUnder(path_, path_ + "/" + std::string(rel))) {
    return Failf("%q would leave the destination", rel);
  }
  VASK_TRY(auto tmp, makeTemp(path_));
  KillPointForTests("out-write");
  staged st{tmp.first, std::string(rel), std::move(tmp.second)};
  bool kept = false;
  struct remover {
    std::string path;
    const bool& kept;
    ~remover() {
      if (!kept) (void)Fs().Unlink(path);
    }
  } rm{path_ + "/" + tmp.first, kept};

  std::string target = path_ + "/" + std::string(rel);
  VASK_TRY(bool keep, fill([&](ByteView b) -> Status {
             if (auto w = st.w->Write(b); !w) return Fail(said(w.error(), "write " + target));
             return {};
           }));
  if (!keep) return false;
  // Past kFlushEach files the whole file system is flushed at once: none need stay open.
  if (staged_.size() >= kFlushEach) {
    VASK_CHECK(closeStaged(st, target));
    if (staged_.size() == kFlushEach) {
      for (staged& o : staged_) VASK_CHECK(closeStaged(o, path_ + "/" + o.rel));
    }
  }
  staged_.push_back(std::move(st));
  kept = true;
  return true;
}

Status outFolder::Commit() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  std::size_t done = 0;
  struct remover {
    const std::string& path;
    std::vector<staged>& all;
    const std::size_t& done;
    ~remover() {
      for (std::size_t i = done; i < all.size(); ++i) {
        all[i].w.reset();
        (void)Fs().Unlink(path + "/" + all[i].tmp);
      }
    }
  } rm{path_, all, done};
  if (all.empty()) return {};
  VASK_CHECK(flushStaged(all, path_));

  // The folders whose entries change, by their path below the destination: flushed once
  // all is in place, so that nothing answered as carried is lost to a power cut.
  std::set<std::string> changed{""};  // the top lost the temporary names
  for (; done < all.size(); ++done) {
    const staged& st = all[done];
    // Descend one folder at a time from the one held open, making what is missing and never
    // following a link.
    std::vector<std::unique_ptr<DiskFolder>> held;
    const DiskFolder* at = top_.get();
    std::string where = path_;
    std::string_view rest = st.rel;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      std::string seg(rest.substr(0, slash));
      rest = rest.substr(slash + 1);
      const std::string parentRel(st.rel.substr(0, st.rel.size() - rest.size() - seg.size() - 1));
      where += "/" + seg;
      if (auto made = at->MakeDir(seg); !made && !Is(made.error(), errFileExists)) {
        return Fail(said(made.error(), "mkdir " + where));
      } else if (made) {
        changed.insert(parentRel);
      }
      auto next = at->Folder(seg);
      if (!next) {
        int e = next.error().Errno();
        if (e == ELOOP || e == ENOTDIR) return Failf("%s is not a folder", where);
        return Fail(said(next.error(), "open " + where));
      }
      held.push_back(std::move(*next));
      at = held.back().get();
    }
    // Renaming replaces whatever file or link has the name; it never writes through a link.
    std::string name(rest);
    KillPointForTests("out-rename");
    if (auto moved = top_->Rename(st.tmp, *at, name); !moved) {
      return Fail(said(moved.error(), "rename " + where + "/" + name));
    }
    changed.insert(st.rel.substr(0, st.rel.size() - name.size()));
  }
  // Deepest first; each one reached again from the top without following a link.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    std::unique_ptr<DiskFolder> held;
    const DiskFolder* at = top_.get();
    std::string_view rest = *it;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      auto next = at->Folder(std::string(rest.substr(0, slash)));
      if (!next) return Fail(next.error());
      held = std::move(*next);
      at = held.get();
      rest = rest.substr(slash + 1);
    }
    VASK_CHECK(at->Sync());
  }
  return {};
}

}  // namespace vask::shell
