#include "library/bring.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cause.h"
#include "base/format.h"
#include "content/tree.h"
#include "library/blobs.h"
#include "library/parallel.h"

namespace vask::library {
namespace {

// A source that reads an open file to its end.
chunkSource fileSource(DiskReader& r, const std::string& what) {
  return [&r, what](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    auto n = r.Read(buf);
    if (!n) return Fail(said(n.error(), "read " + what));
    return *n;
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

// What opening a plain file gave: the disk opens only a regular file, never through a link
// and never waiting on a FIFO that took its place since it was looked at. `look` says what is
// at the name when it did not open.
template <class Look>
Result<std::unique_ptr<DiskReader>> plainFile(Result<std::unique_ptr<DiskReader>> opened,
                                              const Look& look, const std::string& shown) {
  if (opened) return opened;
  Result<FileInfo> there = look();
  bool special = there && there->kind != FileKind::file && there->kind != FileKind::link;
  if (!special && opened.error().Errno() != 0) {
    return Fail(ErrnoError("open " + shown, opened.error().Errno()));
  }
  return Failf("a special file at %s; a tree takes only files", shown);
}

// A file found by the walk, open, on its way to a worker: its place in the walk's order.
struct found {
  std::size_t at = 0;
  std::string path, shown;
  std::unique_ptr<DiskReader> r;
};

// The files between the walk and the workers: at most `cap` wait at once, so that memory and
// open files stay bounded however large the folder. Safe from several threads.
class foundQueue {
 public:
  explicit foundQueue(std::size_t cap) : cap_(cap) {}
  // Takes the file if there is room; else leaves it.
  bool TryPush(found& f) {
    std::lock_guard g(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(f));
    ready_.notify_one();
    return true;
  }
  // The next file, waiting for one unless `wait` is false; nothing once the queue is closed
  // and empty.
  std::optional<found> Pop(bool wait = true) {
    std::unique_lock g(mu_);
    if (wait) ready_.wait(g, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    found f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  // No more files will come.
  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<found> q_;
  std::size_t cap_;
  bool closed_ = false;
};

// What the files found become: entries of the tree at their places in the walk's order, and
// the first failure. Safe from several threads.
struct stored {
  blobStage& stage;
  firstFailure failed;
  std::mutex mu;  // guards entries
  std::vector<std::optional<content::TreeEntry>> entries;

  // Stores one file as a blob.
  void Store(found f) {
    // An earlier file failed: this one's work would be undone.
    if (failed.Before(f.at)) return;
    auto d = stage.Add(fileSource(*f.r, f.shown), content::kOctetStream, f.r->Size());
    f.r.reset();
    if (!d) return failed.Note(f.at, d.error());
    std::lock_guard g(mu);
    if (entries.size() <= f.at) entries.resize(f.at + 1);
    entries[f.at] = content::TreeEntry{std::move(f.path), d->Size, d->Hash, ""};
  }
};

struct walkState {
  foundQueue& queue;
  stored& out;
  std::size_t files = 0;  // plain files met; more than the tree limit are counted, not stored
  const walkView& view;
};

// Walks a folder depth first in byte order of the names, handing every plain file, open, to
// the workers. An error is noted at the place in the walk's order where it was met.
Status walk(const DiskFolder& dir, const std::string& rel, walkState& w) {
  auto listed = dir.Entries();
  if (!listed) {
    // Names read from the disk are shown escaped.
    return Fail(said(listed.error(), "read " + (rel.empty() ? "." : w.view.Show(rel))));
  }
  for (const DiskEntry& entry : *listed) {
    // A file before this one failed: the walk's own errors would come after it.
    if (w.out.failed.Any()) return {};
    const std::string& name = entry.name;
    std::string path = rel.empty() ? name : rel + "/" + name;
    // Names read from the disk are shown escaped.
    std::string shown = w.view.Show(path);
    if (entry.kind == FileKind::link) {
      return Failf("a symbolic link at %s; a tree must mean one thing", shown);
    }
    if (entry.kind == FileKind::folder) {
      auto sub = dir.Folder(name);
      if (!sub) {
        if (sub.error().Errno() == ELOOP) {
          return Failf("a symbolic link at %s; a tree must mean one thing", shown);
        }
        return Fail(said(sub.error(), "open " + shown));
      }
      VASK_CHECK(walk(**sub, path, w));
      continue;
    }
    if (entry.kind != FileKind::file) {
      return Failf("a special file at %s; a tree takes only files", shown);
    }
    ++w.files;
    if (w.view.step) w.view.step(w.files, 0);
    if (w.files > content::kMaxTreeEntries) continue;  // the tree will be refused; keep walking
    VASK_TRY(auto r, plainFile(
                         dir.Open(name), [&] { return dir.Lstat(name); }, shown));
    found f{w.files - 1, std::move(path), std::move(shown), std::move(r)};
    // While the workers are all busy, the walk does a file's work itself.
    while (!w.queue.TryPush(f)) {
      if (std::optional<found> other = w.queue.Pop(false)) w.out.Store(std::move(*other));
    }
  }
  return {};
}

}  // namespace

std::string walkView::Show(std::string_view name) const {
  if (show) return show(name);
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(u));
    } else {
      out += c;
    }
  }
  return out;
}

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

Result<content::Descriptor> putBlob(Disk& disk, const std::string& root, ByteView b,
                                    std::string_view mediaType) {
  return storeBlob(disk, root, bytesSource(b), mediaType);
}

Result<content::Descriptor> importFile(Disk& disk, const std::string& root, const std::string& path,
                                       const walkView& view) {
  std::string shown = view.Show(path);
  VASK_TRY(auto r, plainFile(
                       disk.Open(path), [&] { return disk.Lstat(path); }, shown));
  if (!view.step) return storeBlob(disk, root, fileSource(*r, path), mediaTypeOf(path));
  std::uint64_t total = r->Size();
  std::uint64_t read = 0;
  chunkSource counted = [src = fileSource(*r, path), &view, &read,
                         total](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    VASK_TRY(std::size_t n, src(buf));
    read += n;
    // A file that grew while it is read shows only what was read.
    view.step(read, read <= total ? total : 0);
    return n;
  };
  return storeBlob(disk, root, counted, mediaTypeOf(path));
}

Result<content::Descriptor> importFolder(Disk& disk, const std::string& root,
                                         const std::string& folder, const walkView& view) {
  // Opened from its parent, so that a link put at its name after the check before is not
  // followed either.
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : trimmed.substr(0, slash);
  auto dir = base.empty() || base == "." || base == ".." ? disk.OpenFolder(folder, "")
                                                         : disk.OpenFolder(parent, base);
  if (!dir) return Fail(said(dir.error(), "open " + view.Show(folder)));
  // Every blob is staged first and placed at the end, so that all of them are made durable
  // with one flush; a walk that fails leaves nothing behind. The walk runs here and hands the
  // files it opens to a worker on every core, which hashes and stages them.
  blobStage stage(disk, root);
  const unsigned threads = workThreads();
  foundQueue queue(2 * static_cast<std::size_t>(threads));
  stored out{stage, {}, {}, {}};
  walkState w{queue, out, 0, view};
  onThreads(threads + 1, [&](unsigned t) {
    if (t == 0) {
      // The walk's own error comes after every file it handed over.
      if (Status walked = walk(**dir, "", w); !walked) out.failed.Note(w.files, walked.error());
      queue.Close();
    }
    // The walk, once done, helps with what is left.
    while (std::optional<found> f = queue.Pop()) out.Store(std::move(*f));
  });
  if (auto e = out.failed.Get()) return Fail(*e);
  if (w.files == 0) return Failf("the folder is empty; there is nothing to bring");
  if (w.files > content::kMaxTreeEntries) {
    return Fail(Wrap("%w: %d entries, limit %d", content::errBadDescriptor, w.files,
                     content::kMaxTreeEntries));
  }
  std::vector<content::TreeEntry> entries;
  entries.reserve(out.entries.size());
  for (auto& e : out.entries) entries.push_back(std::move(*e));
  VASK_TRY(Bytes doc, content::EncodeTree(std::move(entries)));
  VASK_TRY(content::Descriptor d, stage.Add(bytesSource(doc), content::kTreeMediaType));
  VASK_CHECK(stage.Place());
  return d;
}

}  // namespace vask::library
