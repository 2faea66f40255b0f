/*
 * Simulates a file system in memory for crash tests, as a tree of shared Node values. Each folder
 * holds its live entries and the durable entries that a power cut keeps, and each file holds its
 * live bytes and its synced bytes. MemDisk's path calls resolve through Find, which walks the tree
 * and follows links, while MemFolder, MemWriter and MemLock work on the nodes and lock set they
 * hold and share the disk's recursive mutex. Sync, SyncDir and SyncAll copy live state into
 * durable state, and PowerCut rolls the tree back to it, either fully or at random from a seed.
 */
#include "base/memdisk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include "base/format.h"

namespace vask {
namespace {

using Node = MemDisk::Node;

// The elements of a path, lexically resolved ("." dropped, ".." taking one back).
std::vector<std::string> Parts(const std::string& path) {
  // Empty elements from doubled or trailing slashes are skipped, as is ".", and ".." above the top
  // is dropped. So "/a/./b/../../../c" gives {"c"}, and relative and absolute paths give the same
  // parts.
  std::vector<std::string> out;
  std::size_t start = 0;
  // Using <= reads the final element even when no slash follows it; start = end + 1 then steps
  // past the end and stops the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string p = path.substr(start, end - start);
    if (p == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!p.empty() && p != ".") {
      out.push_back(std::move(p));
    }
    start = end + 1;
  }
  return out;
}

// Joins the first n parts as an absolute path; zero parts give "/".
std::string JoinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "/" + parts[i];
  return s.empty() ? "/" : s;
}

// The times are the node's write count, not a clock, so each Write moves mtime and ctime forward
// by one. Only files report a size.
FileInfo InfoOf(const Node& n) {
  FileInfo i;
  i.kind = n.kind;
  i.size = n.kind == FileKind::file ? n.data.size() : 0;
  i.mode = n.kind == FileKind::folder ? 0700 : 0600;
  i.inode = n.number;
  i.mtimeNs = i.ctimeNs = static_cast<std::int64_t>(n.writes);
  return i;
}

// Reads from its own copy of the bytes, taken when the reader is made, so later writes to the file
// do not show through.
class MemReader : public DiskReader {
 public:
  explicit MemReader(Bytes data) : data_(std::move(data)) {}
  std::uint64_t Size() const override { return data_.size(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Returns 0 once off_ reaches the end.
    std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t off_ = 0;
};

// Appends to the node it was made for, even after that name is unlinked or renamed. Sync marks the
// bytes written so far as the ones a power cut keeps.
class MemWriter : public DiskWriter {
 public:
  MemWriter(std::shared_ptr<Node> n, std::shared_ptr<std::recursive_mutex> mu)
      : n_(std::move(n)), mu_(std::move(mu)) {}
  Status Write(ByteView data) override {
    std::lock_guard g(*mu_);
    n_->data.insert(n_->data.end(), data.begin(), data.end());
    ++n_->writes;
    return {};
  }
  Status Sync() override {
    std::lock_guard g(*mu_);
    n_->synced = n_->data;
    return {};
  }
  Status Close() override { return {}; }

 private:
  std::shared_ptr<Node> n_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

// Removes its path from the disk's lock set when destroyed. The shared pointers keep the set and
// mutex alive even if the lock outlives its MemDisk.
class MemLock : public DiskLock {
 public:
  MemLock(std::shared_ptr<std::set<std::string>> held, std::string path,
          std::shared_ptr<std::recursive_mutex> mu)
      : held_(std::move(held)), path_(std::move(path)), mu_(std::move(mu)) {}
  ~MemLock() override {
    std::lock_guard g(*mu_);
    held_->erase(path_);
  }

 private:
  std::shared_ptr<std::set<std::string>> held_;
  std::string path_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

// A handle on one folder node that takes single names, not paths. It keeps working on that node
// after the folder is renamed, and it builds error paths from path_ plus the name.
class MemFolder : public DiskFolder {
 public:
  MemFolder(std::shared_ptr<Node> n, std::string path, std::shared_ptr<std::recursive_mutex> mu)
      : n_(std::move(n)), path_(std::move(path)), mu_(std::move(mu)) {}
  Result<std::vector<DiskEntry>> Entries() const override {
    std::lock_guard g(*mu_);
    std::vector<DiskEntry> out;
    for (const auto& [k, v] : n_->entries) out.push_back({k, v->kind});
    return out;
  }
  Result<std::unique_ptr<DiskFolder>> Folder(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_TRY(auto n, At(name));
    // A link is refused with ELOOP rather than followed.
    if (n->kind == FileKind::link) return Fail(ErrnoError("open " + Path(name), ELOOP));
    if (n->kind != FileKind::folder) return Fail(ErrnoError("open " + Path(name), ENOTDIR));
    return std::unique_ptr<DiskFolder>(new MemFolder(n, Path(name), mu_));
  }
  Result<std::unique_ptr<DiskReader>> Open(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_TRY(auto n, At(name));
    if (n->kind == FileKind::link) return Fail(ErrnoError("open " + Path(name), ELOOP));
    if (n->kind != FileKind::file) return Failf("read %s: not a regular file", Path(name));
    return std::unique_ptr<DiskReader>(new MemReader(n->data));
  }
  Result<FileInfo> Lstat(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_TRY(auto n, At(name));
    return InfoOf(*n);
  }
  // Makes only this folder's entries durable; the files inside need their own Sync for their
  // bytes.
  Status Sync() const override {
    std::lock_guard g(*mu_);
    n_->durable = n_->entries;
    return {};
  }
  Status MakeDir(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_CHECK(OneName(path_, name));
    if (n_->entries.contains(name)) return Fail(ErrnoError("mkdir " + Path(name), EEXIST));
    auto n = std::make_shared<Node>();
    n->kind = FileKind::folder;
    n_->entries[name] = n;
    return {};
  }
  // The new name is live only, so a power cut drops it unless this folder is synced afterwards.
  Result<std::unique_ptr<DiskWriter>> Create(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_CHECK(OneName(path_, name));
    if (n_->entries.contains(name)) return Fail(ErrnoError("create " + Path(name), EEXIST));
    auto n = std::make_shared<Node>();
    n_->entries[name] = n;
    return std::unique_ptr<DiskWriter>(new MemWriter(n, mu_));
  }
  Status Unlink(const std::string& name) const override {
    std::lock_guard g(*mu_);
    VASK_TRY(auto n, At(name));
    if (n->kind == FileKind::folder) return Fail(ErrnoError("remove " + Path(name), EISDIR));
    n_->entries.erase(name);
    return {};
  }
  // Works only between MemFolder handles, and any other DiskFolder gives EXDEV. Renaming onto the
  // very same node does nothing. A folder may replace only an empty folder, and a non-folder only
  // a non-folder.
  Status Rename(const std::string& from, const DiskFolder& into,
                const std::string& to) const override {
    std::lock_guard g(*mu_);
    const auto* dst = dynamic_cast<const MemFolder*>(&into);
    if (dst == nullptr) return Fail(ErrnoError("rename " + Path(from), EXDEV));
    VASK_TRY(auto node, At(from));
    VASK_CHECK(OneName(dst->path_, to));
    const std::string what = "rename " + dst->Path(to);
    if (auto it = dst->n_->entries.find(to); it != dst->n_->entries.end()) {
      const auto& there = it->second;
      if (there == node) return {};
      bool aDir = node->kind == FileKind::folder, bDir = there->kind == FileKind::folder;
      if (bDir && !aDir) return Fail(ErrnoError(what, EISDIR));
      if (aDir && !bDir) return Fail(ErrnoError(what, ENOTDIR));
      if (bDir && !there->entries.empty()) return Fail(ErrnoError(what, ENOTEMPTY));
    }
    n_->entries.erase(from);
    dst->n_->entries[to] = node;
    return {};
  }

 private:
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Callers already hold mu_. A missing name gives ENOENT under an "open" message whatever the
  // operation.
  Result<std::shared_ptr<Node>> At(const std::string& name) const {
    VASK_CHECK(OneName(path_, name));
    auto it = n_->entries.find(name);
    if (it == n_->entries.end()) return Fail(ErrnoError("open " + Path(name), ENOENT));
    return it->second;
  }
  std::shared_ptr<Node> n_;
  std::string path_;
  std::shared_ptr<std::recursive_mutex> mu_;
};

// seen maps each original node to its copy. A node reached by several names, or from both entries
// and durable, is copied once and stays shared in the clone.
std::shared_ptr<Node> CloneNode(const std::shared_ptr<Node>& n,
                                std::unordered_map<const Node*, std::shared_ptr<Node>>& seen) {
  if (auto it = seen.find(n.get()); it != seen.end()) return it->second;
  auto c = std::make_shared<Node>();
  seen[n.get()] = c;
  c->kind = n->kind;
  c->data = n->data;
  c->synced = n->synced;
  c->target = n->target;
  for (const auto& [k, v] : n->entries) c->entries[k] = CloneNode(v, seen);
  for (const auto& [k, v] : n->durable) c->durable[k] = CloneNode(v, seen);
  return c;
}

// Clean cut: files go back to their synced bytes and folders to their durable entries. Only what
// survives is visited, and seen stops a shared node from being cut twice.
void Cut(const std::shared_ptr<Node>& n, std::unordered_map<const Node*, bool>& seen) {
  if (seen[n.get()]) return;
  seen[n.get()] = true;
  n->data = n->synced;
  if (n->kind != FileKind::folder) return;
  n->entries = n->durable;
  for (const auto& [k, v] : n->entries) Cut(v, seen);
}

// The random cut: every unsynced change is kept or dropped on a draw of its own.
void CutAtRandom(const std::shared_ptr<Node>& n, std::unordered_map<const Node*, bool>& seen,
                 std::mt19937_64& rng) {
  if (seen[n.get()]) return;
  seen[n.get()] = true;
  if (n->kind == FileKind::file) {
    if (n->data != n->synced) {
      // Each of the three cases comes up for about a third of draws. Truncation keeps a random
      // length from 0 to the current size; a size of 10 gives rng() % 11.
      switch (rng() % 3) {
        case 0:
          n->data = n->synced;
          break;  // the unsynced bytes are lost
        case 1:
          break;  // they all reached the disk
        default:
          n->data.resize(rng() % (n->data.size() + 1));
          break;  // cut short
      }
    }
    // The outcome becomes the synced state, so a later cut starts from it.
    n->synced = n->data;
    return;
  }
  if (n->kind != FileKind::folder) return;
  std::map<std::string, std::shared_ptr<Node>> kept;
  std::set<std::string> names;
  for (const auto& [k, v] : n->entries) names.insert(k);
  for (const auto& [k, v] : n->durable) names.insert(k);
  for (const std::string& k : names) {
    auto now = n->entries.find(k);
    auto was = n->durable.find(k);
    std::shared_ptr<Node> a = now == n->entries.end() ? nullptr : now->second;
    std::shared_ptr<Node> b = was == n->durable.end() ? nullptr : was->second;
    // A name that points to the same node in both maps is kept as it is. Otherwise a coin picks
    // the live or the durable node, and a null pick removes the name, so an unsynced new file
    // survives about half the time.
    std::shared_ptr<Node> chosen = a == b ? a : (rng() % 2 == 0 ? a : b);
    if (chosen) kept[k] = chosen;
  }
  n->entries = kept;
  n->durable = kept;
  for (const auto& [k, v] : kept) CutAtRandom(v, seen, rng);
}

}  // namespace

// A single counter shared by every MemDisk, starting at 1. Relaxed order still gives each caller a
// distinct value.
std::uint64_t MemDisk::NextNumber() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

MemDisk::MemDisk() : root_(std::make_shared<Node>()) { root_->kind = FileKind::folder; }

// Only the tree and space are copied; the clone's lock set and cwd are those of a freshly made
// MemDisk.
std::unique_ptr<MemDisk> MemDisk::Clone() const {
  std::lock_guard g(*mu_);
  auto c = std::make_unique<MemDisk>();
  std::unordered_map<const Node*, std::shared_ptr<Node>> seen;
  c->root_ = CloneNode(root_, seen);
  c->space = space;
  return c;
}

// mt19937_64 is deterministic, so the same seed on equal trees gives the same cut. Every lock is
// dropped, since the holder counts as gone.
void MemDisk::PowerCut(std::uint64_t seed) {
  std::lock_guard g(*mu_);
  std::mt19937_64 rng(seed);
  std::unordered_map<const Node*, bool> seen;
  CutAtRandom(root_, seen, rng);
  locks_->clear();
}

void MemDisk::PowerCut() {
  std::lock_guard g(*mu_);
  std::unordered_map<const Node*, bool> seen;
  Cut(root_, seen);
  locks_->clear();
}

// Returns the parent folder, final name and node, where the node is null if the name is absent.
// Links before the last part are always followed, but the last one only with followFinal. Find
// takes no lock, so callers hold mu_.
Result<MemDisk::Place> MemDisk::Find(const std::string& path, bool followFinal, int depth) const {
  if (depth > 40) return Fail(ErrnoError("open " + path, ELOOP));
  auto parts = Parts(path);
  Place p{root_, "", root_};
  if (parts.empty()) return p;
  std::shared_ptr<Node> cur = root_;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto it = cur->entries.find(parts[i]);
    std::shared_ptr<Node> next = it == cur->entries.end() ? nullptr : it->second;
    bool last = i + 1 == parts.size();
    if (next != nullptr && next->kind == FileKind::link && (!last || followFinal)) {
      std::string rest;
      for (std::size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
      // A relative target is joined to the folder holding the link. For /a/l/f with l pointing to
      // ../b, the path becomes "/a/../b/f", which Parts reduces to {b, f}.
      std::string base =
          next->target.starts_with("/") ? next->target : JoinParts(parts, i) + "/" + next->target;
      return Find(base + rest, followFinal, depth + 1);
    }
    // Only the last part may be missing; a missing or non-folder part before it fails.
    if (last) return Place{cur, parts[i], next};
    if (next == nullptr) return Fail(ErrnoError("open " + path, ENOENT));
    if (next->kind != FileKind::folder) return Fail(ErrnoError("open " + path, ENOTDIR));
    cur = next;
  }
  return p;
}

Result<std::shared_ptr<MemDisk::Node>> MemDisk::Folder(const std::string& path) const {
  VASK_TRY(auto p, Find(path, true));
  if (p.node == nullptr) return Fail(ErrnoError("open " + path, ENOENT));
  if (p.node->kind != FileKind::folder) return Fail(ErrnoError("open " + path, ENOTDIR));
  return p.node;
}

// Links and other nodes go straight into durable as well, so a power cut keeps them without any
// SyncDir.
Status MemDisk::Symlink(const std::string& target, const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto p, Find(path, false));
  if (p.node != nullptr) return Fail(ErrnoError("symlink " + path, EEXIST));
  auto n = std::make_shared<Node>();
  n->kind = FileKind::link;
  n->target = target;
  p.dir->entries[p.name] = n;
  p.dir->durable[p.name] = n;
  return {};
}

Status MemDisk::MakeOther(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto p, Find(path, false));
  if (p.node != nullptr) return Fail(ErrnoError("mknod " + path, EEXIST));
  auto n = std::make_shared<Node>();
  n->kind = FileKind::other;
  p.dir->entries[p.name] = n;
  p.dir->durable[p.name] = n;
  return {};
}

Result<std::unique_ptr<DiskReader>> MemDisk::Open(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto p, Find(path, false));
  if (p.node == nullptr) return Fail(ErrnoError("open " + path, ENOENT));
  if (p.node->kind == FileKind::link) return Fail(ErrnoError("open " + path, ELOOP));
  if (p.node->kind != FileKind::file) return Failf("read %s: not a regular file", path);
  return std::unique_ptr<DiskReader>(new MemReader(p.node->data));
}

// root is followed through links, but rel must be relative and contain no links. Its ".." is
// resolved lexically first, so "x/../y" opens root/y.
Result<std::unique_ptr<DiskFolder>> MemDisk::OpenFolder(const std::string& root,
                                                        const std::string& rel) {
  std::lock_guard g(*mu_);
  std::string path = rel.empty() ? root : root + "/" + rel;
  VASK_TRY(auto cur, Folder(root));
  if (rel.starts_with("/")) return Fail(ErrnoError("open " + path, EXDEV));
  for (const auto& part : Parts(rel)) {
    auto it = cur->entries.find(part);
    if (it == cur->entries.end()) return Fail(ErrnoError("open " + path, ENOENT));
    if (it->second->kind == FileKind::link) return Fail(ErrnoError("open " + path, ELOOP));
    if (it->second->kind != FileKind::folder) return Fail(ErrnoError("open " + path, ENOTDIR));
    cur = it->second;
  }
  return std::unique_ptr<DiskFolder>(new MemFolder(cur, path, mu_));
}

Result<std::unique_ptr<DiskWriter>> MemDisk::Create(const std::string& path) {
  std::lock_guard g(*mu_);
  auto p = Find(path, false);
  if (!p) return Fail(ErrnoError("create " + path, p.error().Errno()));
  // An empty name means the path was the root.
  if (p->name.empty()) return Fail(ErrnoError("create " + path, EISDIR));
  if (p->node != nullptr) return Fail(ErrnoError("create " + path, EEXIST));
  auto n = std::make_shared<Node>();
  p->dir->entries[p->name] = n;
  return std::unique_ptr<DiskWriter>(new MemWriter(n, mu_));
}

Status MemDisk::SyncDir(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto d, Folder(path));
  d->durable = d->entries;
  return {};
}

// Only live entries change. A clean cut puts both folders back to their last sync, and a random
// cut can leave the name in both places or in neither.
Status MemDisk::Rename(const std::string& from, const std::string& to) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto a, Find(from, false));
  if (a.node == nullptr || a.name.empty()) return Fail(ErrnoError("rename " + to, ENOENT));
  auto b = Find(to, false);
  if (!b) return Fail(ErrnoError("rename " + to, b.error().Errno()));
  if (b->name.empty()) return Fail(ErrnoError("rename " + to, EBUSY));
  // Two names for one node, such as hard links, make the rename do nothing.
  if (b->node == a.node) return {};
  if (b->node != nullptr) {
    bool aDir = a.node->kind == FileKind::folder, bDir = b->node->kind == FileKind::folder;
    if (bDir && !aDir) return Fail(ErrnoError("rename " + to, EISDIR));
    if (aDir && !bDir) return Fail(ErrnoError("rename " + to, ENOTDIR));
    if (bDir && !b->node->entries.empty()) return Fail(ErrnoError("rename " + to, ENOTEMPTY));
  }
  auto node = a.node;
  a.dir->entries.erase(a.name);
  b->dir->entries[b->name] = node;
  return {};
}

// Both names then share one Node, so writes through either show in both.
Status MemDisk::Link(const std::string& from, const std::string& to) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto a, Find(from, false));
  if (a.node == nullptr) return Fail(ErrnoError("link " + to, ENOENT));
  if (a.node->kind == FileKind::folder) return Fail(ErrnoError("link " + to, EPERM));
  auto b = Find(to, false);
  if (!b) return Fail(ErrnoError("link " + to, b.error().Errno()));
  if (b->node != nullptr || b->name.empty()) return Fail(ErrnoError("link " + to, EEXIST));
  b->dir->entries[b->name] = a.node;
  return {};
}

Status MemDisk::Unlink(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto p, Find(path, false));
  if (p.node == nullptr) return Fail(ErrnoError("remove " + path, ENOENT));
  if (p.node->kind == FileKind::folder) return Fail(ErrnoError("remove " + path, EISDIR));
  p.dir->entries.erase(p.name);
  return {};
}

Status MemDisk::MakeDir(const std::string& path) {
  std::lock_guard g(*mu_);
  auto p = Find(path, false);
  if (!p) return Fail(ErrnoError("mkdir " + path, p.error().Errno()));
  if (p->node != nullptr || p->name.empty()) return Fail(ErrnoError("mkdir " + path, EEXIST));
  auto n = std::make_shared<Node>();
  n->kind = FileKind::folder;
  p->dir->entries[p->name] = n;
  return {};
}

Result<std::vector<std::string>> MemDisk::List(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto d, Folder(path));
  std::vector<std::string> out;
  for (const auto& [k, v] : d->entries) out.push_back(k);
  return out;
}

Result<FileInfo> MemDisk::Stat(const std::string& path) {
  std::lock_guard g(*mu_);
  auto p = Find(path, true);
  if (!p) return Fail(ErrnoError("stat " + path, p.error().Errno()));
  if (p->node == nullptr) return Fail(ErrnoError("stat " + path, ENOENT));
  return InfoOf(*p->node);
}

Result<FileInfo> MemDisk::Lstat(const std::string& path) {
  std::lock_guard g(*mu_);
  auto p = Find(path, false);
  if (!p) return Fail(ErrnoError("stat " + path, p.error().Errno()));
  if (p->node == nullptr) return Fail(ErrnoError("stat " + path, ENOENT));
  return InfoOf(*p->node);
}

// Only checks that path is a folder; every folder reports the disk's single space value.
Result<SpaceInfo> MemDisk::Space(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto d, Folder(path));
  (void)d;
  return space;
}

// A missing file is created as an unsynced entry. The key is the lexical absolute path, so
// "/a/./b" and "/a/b" collide but a link to the file does not. A second Lock on a held key fails
// at once with errLocked.
Result<std::unique_ptr<DiskLock>> MemDisk::Lock(const std::string& path,
                                                std::chrono::milliseconds wait) {
  std::lock_guard g(*mu_);
  (void)wait;  // one process: a held lock is never let go while this call waits
  auto p = Find(path, false);
  if (!p) return Fail(ErrnoError("open " + path, p.error().Errno()));
  if (p->node == nullptr) p->dir->entries[p->name] = std::make_shared<Node>();
  std::string key = JoinParts(Parts(path), Parts(path).size());
  if (!locks_->insert(key).second) return Failf("%w: %s", errLocked, path);
  return std::unique_ptr<DiskLock>(new MemLock(locks_, key, mu_));
}

// Every node reachable from the root is synced, not only those under path.
Status MemDisk::SyncAll(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto d, Folder(path));
  (void)d;
  // Everything reachable now becomes what a power cut keeps.
  std::vector<std::shared_ptr<Node>> todo{root_};
  std::unordered_map<const Node*, bool> seen;
  while (!todo.empty()) {
    auto n = todo.back();
    todo.pop_back();
    if (seen[n.get()]) continue;
    seen[n.get()] = true;
    n->synced = n->data;
    n->durable = n->entries;
    for (const auto& [k, v] : n->entries) todo.push_back(v);
  }
  return {};
}

// The recursive mutex is held across the check and Rename, so nothing can come between them. A
// failed lookup of to is left for Rename to report.
Status MemDisk::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard g(*mu_);
  auto b = Find(to, false);
  if (b && b->node != nullptr) return Fail(ErrnoError("rename " + to, EEXIST));
  return Rename(from, to);
}

Status MemDisk::RemoveDir(const std::string& path) {
  std::lock_guard g(*mu_);
  VASK_TRY(auto p, Find(path, false));
  if (p.node == nullptr) return Fail(ErrnoError("rmdir " + path, ENOENT));
  if (p.node->kind != FileKind::folder) return Fail(ErrnoError("rmdir " + path, ENOTDIR));
  if (p.name.empty()) return Fail(ErrnoError("rmdir " + path, EBUSY));
  if (!p.node->entries.empty()) return Fail(ErrnoError("rmdir " + path, ENOTEMPTY));
  p.dir->entries.erase(p.name);
  return {};
}

// Relative paths start from cwd. The longest existing prefix is rewritten through Real, and the
// parts after it are appended as given.
Result<std::string> MemDisk::Resolve(const std::string& path) {
  std::lock_guard g(*mu_);
  std::string abs = path.starts_with("/") ? path : cwd + "/" + path;
  auto parts = Parts(abs);
  // Follow links through the existing part; join the rest as it is.
  for (std::size_t n = parts.size(); n > 0; --n) {
    std::string head = JoinParts(parts, n);
    auto p = Find(head, true);
    if (!p || p->node == nullptr) continue;
    std::string out = JoinParts(Parts(Real(head)), Parts(Real(head)).size());
    for (std::size_t i = n; i < parts.size(); ++i) out += (out == "/" ? "" : "/") + parts[i];
    return out;
  }
  return JoinParts(parts, parts.size());
}

// Replaces each link with its target, recursing on the new path. At the first missing name, or
// after 40 links, the rest is appended unresolved instead of failing.
std::string MemDisk::Real(const std::string& path, int depth) const {
  auto parts = Parts(path);
  std::string done = "/";
  std::shared_ptr<Node> cur = root_;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto it = cur->entries.find(parts[i]);
    if (it == cur->entries.end() || depth > 40) {
      for (std::size_t j = i; j < parts.size(); ++j) done += (done == "/" ? "" : "/") + parts[j];
      return done;
    }
    if (it->second->kind == FileKind::link) {
      std::string t = it->second->target.starts_with("/") ? it->second->target
                                                          : done + "/" + it->second->target;
      for (std::size_t j = i + 1; j < parts.size(); ++j) t += "/" + parts[j];
      return Real(t, depth + 1);
    }
    // The "/" check avoids a double slash after the root.
    done += (done == "/" ? "" : "/") + parts[i];
    cur = it->second;
  }
  return done;
}

// Returns the cwd field as it stands and never fails.
Result<std::string> MemDisk::CurrentFolder() { return cwd; }

}  // namespace vask
