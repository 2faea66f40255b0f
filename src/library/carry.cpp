#include "library/carry.h"

#include "base/format.h"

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
  std::size_t count = 0;
  for (const content::TreeEntry& entry : tree.Entries) {
    content::Descriptor d{entry.Hash, entry.Size, std::string(content::kOctetStream)};
    std::string path = content::BlobPath(root, d);
    std::string shown = view.Show(entry.Path);
    blobCheck::state found = blobCheck::state::missing;
    if (staysUnder(root, path)) {
      VASK_TRY(found, carryBlob(disk, out, entry.Path, path, d));
    }
    if (found == blobCheck::state::missing) {
      note(Sprintf("(%s from the tree is not in the library; left behind)\n", shown));
    } else if (found == blobCheck::state::mismatch) {
      note(Sprintf("(%s does not match its witness; left behind)\n", shown));
    } else {
      ++count;
    }
  }
  return count;
}

}  // namespace vask::library
