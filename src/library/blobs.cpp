#include "library/blobs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/cause.h"
#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "crypto/hash.h"
#include "library/parallel.h"

namespace vask::library {
namespace {

// The folder part and the last segment of a path.
std::pair<std::string, std::string> splitLast(const std::string& path) {
  return {FolderOf(path), std::string(BaseOf(path))};
}

}  // namespace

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

Result<blobCheck> readBlob(Disk& disk, const std::string& path, const content::Descriptor& d,
                           const chunkSink& sink) {
  using state = blobCheck::state;
  // Never through a link, never waiting on a FIFO; only a regular file opens.
  auto opened = disk.Open(path);
  if (!opened) {
    if (auto there = disk.Lstat(path);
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
  for (staged& st : staged_) st.w.reset();
  // Whatever is still staged goes with its folder.
  if (folder_ != nullptr) folder_->Remove();
}

Result<content::Descriptor> blobStage::Add(const chunkSource& source, std::string_view mediaType,
                                           std::uint64_t expect) {
  std::string where;
  std::pair<std::string, std::unique_ptr<DiskWriter>> tmp;
  {
    std::lock_guard g(mu_);
    if (folder_ == nullptr) {
      VASK_TRY(folder_, stageFolder::Make(disk_, root_));
    }
    where = folder_->Path();
    VASK_TRY(tmp, makeTemp(disk_, where, root_));
  }
  staged st{where + "/" + tmp.first, {}, std::move(tmp.second)};
  // From here the temporary file is removed with the stage, or at once on failure.
  struct remover {
    Disk& disk;
    staged* st;
    ~remover() {
      if (st == nullptr) return;
      st->w.reset();
      (void)disk.Unlink(st->tmp);
    }
  } rm{disk_, &st};

  st.d.MediaType = std::string(mediaType);
  KillPointForTests("blob-write");
  // One byte more than expected, so that a source of the expected size ends in one read.
  std::vector<std::uint8_t> buf(
      static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, expect + 1)));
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
  std::lock_guard g(mu_);
  // Past kFlushEach files the whole file system is flushed at once: none need stay open. The
  // folder's lock, not the writers', keeps them from a sweep.
  if (staged_.size() >= kFlushEach) {
    VASK_CHECK(closeStaged(st, st.tmp));
    if (staged_.size() == kFlushEach) {
      for (staged& o : staged_) VASK_CHECK(closeStaged(o, o.tmp));
    }
  }
  rm.st = nullptr;
  content::Descriptor d = st.d;
  staged_.push_back(std::move(st));
  return d;
}

Status blobStage::Place() {
  std::vector<staged> all = std::move(staged_);
  staged_.clear();
  std::unique_ptr<stageFolder> folder = std::move(folder_);
  struct remover {
    Disk& disk;
    std::vector<staged>& all;
    std::unique_ptr<stageFolder>& folder;
    ~remover() {
      for (staged& st : all) {
        st.w.reset();
        if (!st.tmp.empty()) (void)disk.Unlink(st.tmp);
      }
      if (folder != nullptr) folder->Remove();
    }
  } rm{disk_, all, folder};
  if (all.empty()) return {};
  VASK_CHECK(flushStaged(disk_, all, root_));

  // In the order of their places, so that each blob folder is met once.
  std::vector<std::string> paths(all.size());
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    paths[i] = content::BlobPath(root_, all[i].d);
    order[i] = i;
    if (!staysUnder(root_, paths[i])) return Failf("the blob path %q leaves the library", paths[i]);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
  std::vector<std::string> folders;
  for (std::size_t i : order) {
    staged& st = all[i];
    const std::string& path = paths[i];
    auto [folder, name] = splitLast(path);
    if (folders.empty() || folders.back() != folder) {
      // A blob folder made here is flushed below with the root, once, not as it is made.
      if (auto made = disk_.MakeDir(folder); !made && !Is(made.error(), errFileExists)) {
        if (!Is(made.error(), errFileNotFound)) return made;
        VASK_CHECK(MakeDirs(disk_, folder));
      }
      folders.push_back(folder);
    }
    KillPointForTests("blob-link");
    // Only onto a free name: an existing blob is never replaced. One rename that refuses a
    // taken name moves the file and takes its temporary name with it; where the file system
    // has no such rename, a second name is made instead.
    auto put = disk_.RenameNoReplace(st.tmp, path);
    if (put) {
      st.tmp.clear();
      continue;
    }
    if (const int e = put.error().Errno(); !Is(put.error(), errFileExists) && e != EINVAL &&
                                           e != ENOSYS && e != EOPNOTSUPP && e != ENOTSUP) {
      return put;
    }
    if (!Is(put.error(), errFileExists)) put = LinkOrMove(disk_, st.tmp, path);
    if (!put && !Is(put.error(), errFileExists)) return put;
    // The temporary name goes before the folders are flushed, so that a power cut after the
    // blob was answered cannot bring it back.
    if (auto gone = disk_.Unlink(st.tmp); gone || Is(gone.error(), errFileNotFound)) {
      st.tmp.clear();
    }
  }
  // The staging folder goes too, before the library's own folder is flushed.
  if (folder != nullptr) folder->Remove();
  // The new names, durable too, before any event names the blob.
  VASK_CHECK(FailPointForTests("blob-sync"));
  if (all.size() > kFlushEach) {
    VASK_CHECK(disk_.SyncAll(root_));
  } else {
    for (const std::string& f : folders) VASK_CHECK(SyncDir(disk_, f));
    // A blob folder made just now is an entry of the library's own folder.
    VASK_CHECK(SyncDir(disk_, root_));
  }
  // Every blob read back, on every core; the first in order that fails is the error.
  firstFailure failed;
  std::atomic<std::size_t> next{0};
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(workThreads(), all.size()));
  onThreads(threads, [&](unsigned) {
    for (std::size_t i = next++; i < all.size(); i = next++) {
      if (failed.Before(i)) return;
      auto c = readBlob(disk_, paths[i], all[i].d, nullptr);
      if (!c) {
        failed.Note(i, c.error());
      } else if (c->found == blobCheck::state::mismatch) {
        failed.Note(i, Errorf("I wrote it and read it back and it did not match: %v", c->why));
      } else if (c->found == blobCheck::state::missing) {
        failed.Note(i, c->why);
      }
    }
  });
  if (auto e = failed.Get()) return Fail(*e);
  return {};
}

Result<content::Descriptor> storeBlob(Disk& disk, const std::string& root,
                                      const chunkSource& source, std::string_view mediaType) {
  blobStage stage(disk, root);
  VASK_TRY(content::Descriptor d, stage.Add(source, mediaType));
  VASK_CHECK(stage.Place());
  return d;
}

}  // namespace vask::library
