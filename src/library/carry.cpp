#include "library/carry.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/format.h"
#include "library/parallel.h"

namespace vask::library {
namespace {

// Cheap checks before a blob is carried out, so that nothing is made for a blob that is not
// there: missing when it is not a regular file, mismatch when its size is wrong.
blobCheck::state probe(Disk& disk, const std::string& path, const content::Descriptor& d) {
  auto there = disk.Lstat(path);
  if (!there || there->kind != FileKind::file) return blobCheck::state::missing;
  if (there->size != d.Size) return blobCheck::state::mismatch;
  return blobCheck::state::ok;
}

}  // namespace

Result<blobCheck::state> carryBlob(Disk& disk, outFolder& out, const std::string& rel,
                                   const std::string& path, const content::Descriptor& d) {
  if (auto p = probe(disk, path, d); p != blobCheck::state::ok) return p;
  blobCheck::state found = blobCheck::state::ok;
  VASK_CHECK(out.Write(rel, [&](const chunkSink& sink) -> Result<bool> {
    VASK_TRY(blobCheck c, readBlob(disk, path, d, sink));
    found = c.found;
    return found == blobCheck::state::ok;
  }));
  return found;
}

Result<std::size_t> carryTree(Disk& disk, const std::string& root, outFolder& out,
                              const content::Tree& tree, const noteFn& note, const walkView& view) {
  // Every entry carried on every core; what each found is told afterwards in the tree's order,
  // and the first entry in that order that failed is the error, as if they had gone one by one.
  const std::vector<content::TreeEntry>& entries = tree.Entries;
  std::vector<blobCheck::state> found(entries.size(), blobCheck::state::missing);
  firstFailure failed;
  std::atomic<std::size_t> next{0};
  const unsigned threads =
      static_cast<unsigned>(std::clamp<std::size_t>(entries.size(), 1, workThreads()));
  onThreads(threads, [&](unsigned) {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      if (failed.Before(i)) return;
      const content::TreeEntry& entry = entries[i];
      content::Descriptor d{entry.Hash, entry.Size, std::string(content::kOctetStream)};
      std::string path = content::BlobPath(root, d);
      if (!staysUnder(root, path)) continue;
      auto got = carryBlob(disk, out, entry.Path, path, d);
      if (!got) {
        failed.Note(i, got.error());
      } else {
        found[i] = *got;
      }
    }
  });
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failed.Before(i)) break;
    std::string shown = view.Show(entries[i].Path);
    if (found[i] == blobCheck::state::missing) {
      note(Sprintf("(%s from the tree is not in the library; left behind)\n", shown));
    } else if (found[i] == blobCheck::state::mismatch) {
      note(Sprintf("(%s does not match its witness; left behind)\n", shown));
    } else {
      ++count;
    }
  }
  if (auto e = failed.Get()) return Fail(*e);
  return count;
}

}  // namespace vask::library
