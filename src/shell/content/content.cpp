#include "shell/content/content.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <vector>

#include "base/cause.h"
#include "base/disk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "event/event.h"
#include "library/blobs.h"
#include "library/out.h"
#include "shell/content/library.h"
#include "shell/guard.h"
#include "shell/payload.h"
#include "shell/reply.h"

namespace vask::shell {
namespace {

// The sweeps of the library and of a destination spare a staging folder by this lock.
static_assert(library::kStageLock == carrier::kLockName);

// A source that reads an open file to its end.
library::chunkSource fileSource(DiskReader& r, const std::string& what) {
  return [&r, what](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    auto n = r.Read(buf);
    if (!n) return Fail(said(n.error(), "read " + what));
    return *n;
  };
}

// A source that gives the bytes.
library::chunkSource bytesSource(ByteView b) {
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

struct walkState {
  library::blobStage& stage;
  std::vector<content::TreeEntry> entries;
  std::size_t files = 0;  // plain files met; more than the tree limit are counted, not stored
  progressTask& task;
};

// Walks a folder depth first in byte order of the names, storing every plain file as a blob.
Status walk(const DiskFolder& dir, const std::string& rel, walkState& w) {
  auto listed = dir.Entries();
  if (!listed) {
    // Names read from the disk are shown escaped.
    return Fail(said(listed.error(), "read " + (rel.empty() ? "." : escapePayload(AsBytes(rel)))));
  }
  for (const DiskEntry& entry : *listed) {
    const std::string& name = entry.name;
    std::string path = rel.empty() ? name : rel + "/" + name;
    // Names read from the disk are shown escaped.
    std::string shown = escapePayload(AsBytes(path));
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
    w.task.step(w.files);
    if (w.files > content::kMaxTreeEntries) continue;  // the tree will be refused; keep walking
    VASK_TRY(auto r, plainFile(
                         dir.Open(name), [&] { return dir.Lstat(name); }, shown));
    VASK_TRY(content::Descriptor d, w.stage.Add(fileSource(*r, shown), content::kOctetStream));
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
library::blobCheck::state probe(Disk& disk, const std::string& path, const content::Descriptor& d) {
  auto there = disk.Lstat(path);
  if (!there || there->kind != FileKind::file) return library::blobCheck::state::missing;
  if (there->size != d.Size) return library::blobCheck::state::mismatch;
  return library::blobCheck::state::ok;
}

// Carries one blob out to `rel` below the folder, verified as it streams; the file appears
// only when every byte matched. Gives what was found.
Result<library::blobCheck::state> carryBlob(Disk& disk, library::outFolder& out,
                                            const std::string& rel, const std::string& path,
                                            const content::Descriptor& d) {
  if (auto p = probe(disk, path, d); p != library::blobCheck::state::ok) return p;
  library::blobCheck::state found = library::blobCheck::state::ok;
  VASK_CHECK(out.Write(rel, [&](const library::chunkSink& sink) -> Result<bool> {
    VASK_TRY(library::blobCheck c, library::readBlob(disk, path, d, sink));
    found = c.found;
    return found == library::blobCheck::state::ok;
  }));
  return found;
}

}  // namespace

std::string mediaTypeOf(std::string_view path) {
  std::string_view last = BaseOf(path);
  auto dot = last.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : AsciiLower(last.substr(dot));
  if (ext == ".md") return "text/markdown";
  if (ext == ".txt") return "text/plain";
  if (ext == ".json") return "application/json";
  return std::string(content::kOctetStream);
}

Result<content::Descriptor> putBlob(Disk& disk, const std::string& root, ByteView b,
                                    std::string_view mediaType) {
  return library::storeBlob(disk, root, bytesSource(b), mediaType);
}

Result<content::Descriptor> importFile(Disk& disk, const std::string& root, const std::string& path,
                                       progress* meter) {
  std::string shown = escapePayload(AsBytes(path));
  VASK_TRY(auto r, plainFile(
                       disk.Open(path), [&] { return disk.Lstat(path); }, shown));
  if (meter == nullptr)
    return library::storeBlob(disk, root, fileSource(*r, path), mediaTypeOf(path));
  std::uint64_t total = r->Size();
  progressTask task(meter, "bringing " + shown, progress::unit::bytes);
  std::uint64_t read = 0;
  library::chunkSource counted = [src = fileSource(*r, path), &task, &read,
                                  total](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    VASK_TRY(std::size_t n, src(buf));
    read += n;
    // A file that grew while it is read shows only what was read.
    task.step(read, read <= total ? total : 0);
    return n;
  };
  return library::storeBlob(disk, root, counted, mediaTypeOf(path));
}

Result<content::Descriptor> importFolder(Disk& disk, const std::string& root,
                                         const std::string& folder, progress* meter) {
  // Opened from its parent, so that a link put at its name after the check before is not
  // followed either.
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string base(BaseOf(trimmed));
  const std::string parent = FolderOf(trimmed);
  auto dir = base.empty() || base == "." || base == ".." ? disk.OpenFolder(folder, "")
                                                         : disk.OpenFolder(parent, base);
  if (!dir) return Fail(said(dir.error(), "open " + escapePayload(AsBytes(folder))));
  // Every blob is staged first and placed at the end, so that all of them are made durable
  // with one flush; a walk that fails leaves nothing behind.
  library::blobStage stage(disk, root);
  progressTask task(meter, "bringing " + escapePayload(AsBytes(folder)), progress::unit::files);
  walkState w{stage, {}, 0, task};
  VASK_CHECK(walk(**dir, "", w));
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
  // What killed brings left in the library goes before anything is staged there.
  (void)SweepTemporaries(*s.disk, root, std::string(carrier::kLockName));

  Result<content::Descriptor> d = Failf("there is no such thing");
  auto there = s.disk->Lstat(r.path);
  if (!there) {
    // the reason stands
  } else if (there->kind == FileKind::link) {
    d = Failf("it is a symbolic link, and it would make the tree's identity a lie");
  } else if (there->kind == FileKind::file) {
    d = importFile(*s.disk, root, r.path, s.meter.get());
  } else if (there->kind == FileKind::folder) {
    d = importFolder(*s.disk, root, r.path, s.meter.get());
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
Result<std::size_t> exportInto(session& s, const openLedger& l, library::outFolder& out,
                               const content::Tree& tree) {
  VASK_TRY(std::string root, contentRoot(s, l.car->Anchor()));
  std::size_t count = 0;
  for (const content::TreeEntry& entry : tree.Entries) {
    content::Descriptor d{entry.Hash, entry.Size, std::string(content::kOctetStream)};
    std::string path = content::BlobPath(root, d);
    std::string shown = escapePayload(AsBytes(entry.Path));
    library::blobCheck::state found = library::blobCheck::state::missing;
    if (library::staysUnder(root, path)) {
      VASK_TRY(found, carryBlob(*s.disk, out, entry.Path, path, d));
    }
    if (found == library::blobCheck::state::missing) {
      note(s, Sprintf("(%s from the tree is not in the library; left behind)\n", shown));
    } else if (found == library::blobCheck::state::mismatch) {
      note(s, Sprintf("(%s does not match its witness; left behind)\n", shown));
    } else {
      ++count;
    }
  }
  return count;
}

// Carries out what the ledger holds at the address and below into the folder (staged).
Result<std::int64_t> carryInto(session& s, const openLedger& l, const std::string& address,
                               library::outFolder& out) {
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
      VASK_CHECK(out.Write(id.String().substr(0, 16) + ".txt",
                           [&](const library::chunkSink& sink) -> Result<bool> {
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
    library::blobCheck::state found = library::blobCheck::state::missing;
    if (!library::staysUnder(root, path)) {
      // the blob cannot be anywhere else
    } else if (d->MediaType == content::kTreeMediaType) {
      Bytes doc;
      bool hold = d->Size <= content::kMaxTreeBytes;
      VASK_TRY(library::blobCheck c,
               library::readBlob(*s.disk, path, *d, [&](ByteView b) -> Status {
                 if (hold) doc.insert(doc.end(), b.begin(), b.end());
                 return {};
               }));
      found = c.found;
      if (found == library::blobCheck::state::ok) {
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
      VASK_TRY(found,
               carryBlob(*s.disk, out, d->Hash.String().substr(0, 16) + d->Extension(), path, *d));
      if (found == library::blobCheck::state::ok) {
        ++count;
        continue;
      }
    }
    note(s, found == library::blobCheck::state::missing
                ? Sprintf("(%s is not in the library; left behind)\n", d->Hash.Short())
                : Sprintf("(%s does not match its witness; left behind)\n", d->Hash.Short()));
  }
  return count;
}

}  // namespace

Result<std::size_t> exportTree(session& s, const openLedger& l, const std::string& dest,
                               const content::Tree& tree) {
  VASK_TRY(library::outFolder out, library::outFolder::Open(*s.disk, dest));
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
  VASK_CHECK(MakeDirs(*s.disk, r.path));
  // What killed carryings left in the destination goes before anything is staged there.
  (void)SweepTemporaries(*s.disk, r.path, std::string(carrier::kLockName));
  VASK_TRY(library::outFolder out, library::outFolder::Open(*s.disk, r.path));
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
