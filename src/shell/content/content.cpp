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
#include "content/content.h"
#include "content/tree.h"
#include "event/event.h"
#include "library/blobs.h"
#include "library/bring.h"
#include "library/carry.h"
#include "library/out.h"
#include "shell/content/library.h"
#include "shell/guard.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "tui/progress.h"

namespace vask::shell {
namespace {

// The sweeps of the library and of a destination spare a staging folder by this lock.
static_assert(library::kStageLock == carrier::kLockName);

// How the walks of the library show names read from the disk: escaped.
library::walkView escaped() {
  return library::walkView{[](std::string_view n) { return escapePayload(AsBytes(n)); }, {}};
}

void note(session& s, const std::string& text) {
  *s.notes << text;
  s.notes->flush();
}

}  // namespace

Result<std::string> doImport(session& s, const request& r) {
  VASK_CHECK(utf8Word("the address", r.address));
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  VASK_TRY(std::string root, contentRoot(s, l->book.car().Anchor()));
  // What killed brings left in the library goes before anything is staged there.
  (void)SweepTemporaries(*s.disk, root, std::string(carrier::kLockName));

  Result<content::Descriptor> d = Failf("there is no such thing");
  auto there = s.disk->Lstat(r.path);
  if (!there) {
    // the reason stands
  } else if (there->kind == FileKind::link) {
    d = Failf("it is a symbolic link, and it would make the tree's identity a lie");
  } else if (there->kind == FileKind::file) {
    tui::progressTask task(s.meter.get(), "bringing " + escapePayload(AsBytes(r.path)),
                           tui::progress::unit::bytes);
    library::walkView view = escaped();
    if (task) view.step = [&](std::uint64_t done, std::uint64_t total) { task.step(done, total); };
    d = library::importFile(*s.disk, root, r.path, view);
  } else if (there->kind == FileKind::folder) {
    tui::progressTask task(s.meter.get(), "bringing " + escapePayload(AsBytes(r.path)),
                           tui::progress::unit::files);
    library::walkView view = escaped();
    view.step = [&](std::uint64_t done, std::uint64_t) { task.step(done); };
    d = library::importFolder(*s.disk, root, r.path, view);
  } else {
    d = Failf("it is neither a file nor a folder");
  }
  if (!d) {
    return Sprintf("brought it but did not write it — %s. The source is untouched.",
                   d.error().Text());
  }

  VASK_TRY(Bytes payload, d->Encode());
  VASK_TRY(event::Signed signed_, l->book.record(r.address, kVerbContentPut, std::move(payload)));
  return Sprintf("brought it, checked it, wrote it. %s", signed_.ID.String());
}

namespace {

// Carries out what the ledger holds at the address and below into the folder (staged).
Result<std::int64_t> carryInto(session& s, const openLedger& l, const std::string& address,
                               library::outFolder& out) {
  std::int64_t count = 0;
  for (const frame::ID& id : l.book.led().Order()) {
    const event::Signed* e = l.book.led().Get(id);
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
    VASK_TRY(std::string root, contentRoot(s, l.book.car().Anchor()));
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
        VASK_TRY(std::size_t n, library::carryTree(
                                    *s.disk, root, out, *tree,
                                    [&](const std::string& text) { note(s, text); }, escaped()));
        count += static_cast<std::int64_t>(n);
        continue;
      }
    } else {
      VASK_TRY(found, library::carryBlob(
                          *s.disk, out, d->Hash.String().substr(0, 16) + d->Extension(), path, *d));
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

Result<std::string> doCarryAddress(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  VASK_CHECK(outsideCarriers(s, r.path));
  VASK_CHECK(MakeDirs(*s.disk, r.path));
  // What killed carryings left in the destination goes before anything is staged there.
  (void)SweepTemporaries(*s.disk, r.path, std::string(carrier::kLockName));
  VASK_TRY(library::outFolder out, library::outFolder::Open(*s.disk, r.path));
  const std::size_t before = l->book.led().Len();
  auto count = carryInto(s, *l, r.address, out);
  // The files are staged as they are read and put in place together; what was staged before
  // a failure is still put out.
  Status committed = out.Commit();
  if (!count) return Fail(count.error());
  VASK_CHECK(committed);
  if (l->book.led().Len() != before)
    return Failf("export changed the ledger; that must never happen");
  return Sprintf("carried; %s put out as files. Nothing in the ledger moved.",
                 countOf(*count, "writing"));
}

}  // namespace vask::shell
