#include "library/blobs.h"

#include <algorithm>
#include <vector>

#include "base/cause.h"
#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "crypto/hash.h"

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

Result<content::Descriptor> blobStage::Add(const chunkSource& source, std::string_view mediaType) {
  if (folder_ == nullptr) {
    VASK_TRY(folder_, stageFolder::Make(disk_, root_));
  }
  VASK_TRY(auto tmp, makeTemp(disk_, folder_->Path(), root_));
  staged st{folder_->Path() + "/" + tmp.first, {}, std::move(tmp.second)};
  // From here the temporary file is removed with the stage, or at once on failure.
  struct remover {
    Disk& disk;
    const std::string* p;
    ~remover() {
      if (p != nullptr) (void)disk.Unlink(*p);
    }
  } rm{disk_, &st.tmp};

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
  // Past kFlushEach files the whole file system is flushed at once: none need stay open. The
  // folder's lock, not the writers', keeps them from a sweep.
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

  std::vector<std::string> folders;
  for (staged& st : all) {
    std::string path = content::BlobPath(root_, st.d);
    if (!staysUnder(root_, path)) return Failf("the blob path %q leaves the library", path);
    auto [folder, name] = splitLast(path);
    VASK_CHECK(MakeDirs(disk_, folder));
    KillPointForTests("blob-link");
    // Only onto a free name: an existing blob is never replaced.
    if (auto put = LinkOrMove(disk_, st.tmp, path); !put && !Is(put.error(), errFileExists)) {
      return put;
    }
    // The temporary name goes before the folders are flushed, so that a power cut after the
    // blob was answered cannot bring it back.
    if (auto gone = disk_.Unlink(st.tmp); gone || Is(gone.error(), errFileNotFound)) {
      st.tmp.clear();
    }
    if (folders.empty() || folders.back() != folder) folders.push_back(folder);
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
  for (const staged& st : all) {
    std::string path = content::BlobPath(root_, st.d);
    VASK_TRY(blobCheck c, readBlob(disk_, path, st.d, nullptr));
    if (c.found == blobCheck::state::mismatch) {
      return Failf("I wrote it and read it back and it did not match: %v", c.why);
    }
    if (c.found == blobCheck::state::missing) return Fail(c.why);
  }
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
