/*
 * Tell a folder left by a killed making or carrying apart from one that holds data.
 * scaffoldingOnly walks a folder recursively, admitting only temporaries, an empty lock, the
 * descriptor at the top and folders under ".vask". interruptedMaking adds that the descriptor, if
 * present, opens and lacks its genesis. looksHalfCarried and halfBerthOf check a carry target
 * instead, the latter opening its carrier and matching every object against the open ledger.
 * heldIn names a folder's contents for a refusal.
 */
#include "shell/making.h"

#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/guard.h"

namespace vask::shell {
namespace {

// Whether everything below `dir` (at `rel` in the carrier's folder) is a carrier's empty
// scaffolding or this program's temporary files: no object, no branch, no other file. The
// descriptor counts only where `descriptor` allows it.
bool scaffoldingOnly(Disk& disk, const std::string& dir, const std::string& rel, bool descriptor) {
  auto names = ListDir(disk, dir);
  if (!names) return false;
  for (const std::string& n : *names) {
    const std::string path = dir + "/" + n;
    const std::string at = rel.empty() ? n : rel + "/" + n;
    auto info = disk.Lstat(path);
    if (!info) return false;
    if (info->kind == FileKind::file) {
      if (IsTemporaryName(n)) continue;
      // A lock counts as scaffolding only while it is empty.
      if (at == carrier::kLockName && info->size == 0) continue;
      if (descriptor && at == carrier::kDescriptorName) continue;
      return false;
    }
    // Anything neither a file nor a folder, a link for one, is not scaffolding.
    if (info->kind != FileKind::folder) return false;
    // Folders pass only at ".vask" or below it; recursion passes false, so a descriptor is allowed
    // only at the top.
    if (at != ".vask" && !at.starts_with(".vask/")) return false;
    if (!scaffoldingOnly(disk, path, at, false)) return false;
  }
  return true;
}

}  // namespace

bool interruptedMaking(Disk& disk, const std::string& dir, std::string_view pass) {
  if (!scaffoldingOnly(disk, dir, "", true)) return false;
  // Without a descriptor there is nothing to open, so only leftovers remain.
  if (!PathExists(disk, dir + "/" + std::string(carrier::kDescriptorName))) return true;
  auto car = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), pass);
  if (!car) return false;
  auto has = car->Has(car->Anchor());
  // True only when Has succeeds and reports the genesis absent; an error from Has counts as not a
  // leftover.
  return has && !*has;
}

std::string heldIn(Disk& disk, const std::string& dir) {
  auto names = ListDir(disk, dir);
  if (!names || names->empty()) return "nothing";
  constexpr std::size_t kShown = 3;
  std::string out;
  for (std::size_t i = 0; i < names->size() && i < kShown; ++i) {
    // " and " goes before the last name when every name is shown: a, b, c gives "a, b and c"; five
    // names give "a, b, c and 2 more".
    if (i > 0) out += i + 1 == names->size() ? " and " : ", ";
    out += escapeWord((*names)[i]);
  }
  if (names->size() > kShown)
    out += Sprintf(" and %d more", static_cast<std::int64_t>(names->size() - kShown));
  return out;
}

bool looksHalfCarried(Disk& disk, const std::string& dir) {
  auto info = disk.Lstat(dir);
  if (!info || info->kind != FileKind::folder || PathExists(disk, dir + "/seat.json")) return false;
  // A file beside the carrier's own is somebody's: not a leftover.
  auto names = ListDir(disk, dir);
  if (!names) return false;
  for (const std::string& n : *names) {
    if (n != carrier::kDescriptorName && n != ".vask" && !IsTemporaryName(n)) return false;
  }
  return true;
}

bool halfBerthOf(Disk& disk, const std::string& dir, const openLedger& l, std::string_view pass) {
  if (!looksHalfCarried(disk, dir)) return false;
  auto car = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), pass);
  // The carrier must open, be anchored at this ledger's genesis and keep no secrets.
  if (!car || car->Anchor() != l.book.led().Genesis() || !car->SecretNames().empty()) return false;
  auto held = car->Each([&](const frame::ID& id, ByteView) -> Status {
    // The walk stops at the first object the ledger lacks, which makes the answer false.
    if (!l.book.led().Has(id)) return Failf("not held");
    return {};
  });
  return static_cast<bool>(held);
}

}  // namespace vask::shell
