// A ledger on its carrier, kept by one write protocol: opening replays and verifies the carrier
// and tidies what interrupted runs left; every event is recorded under the carrier's lock, stored
// before a branch names it, and a refused write is taken back; closing proves that the carrier
// still holds what the session held. Every file is reached through the disk it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/files.h"
#include "carrier/carrier.h"
#include "crypto/secret.h"
#include "durable/replay.h"
#include "event/event.h"
#include "frame/frame.h"
#include "ledger/ledger.h"

namespace vask::durable {

// The branch every write moves.
inline constexpr std::string_view kMain = "main";
// The carrier secrets of a ledger: its own root key, and a delegated key and the grant that
// empowers it, each under "key:" and "authority:" followed by the key's name.
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kKeyPrefix = "key:";
inline constexpr std::string_view kAuthorityPrefix = "authority:";

// A write was refused, but taking it back was not confirmed by the disk either: the event may
// be part of the ledger. The reply says so; a waiting draft is not offered again.
inline const Error errUnconfirmed =
    Error::Sentinel("the event may be recorded, but the disk did not confirm it");

// The key to sign with and the authority to name: none for the ledger's own authority.
struct signing {
  crypto::Secret key;  // 64 bytes: seed, then public key
  std::optional<frame::ID> authority;
};

// How a ledger is opened.
struct openOptions {
  // The ledger's name as replies show it, for what the tidy may say.
  std::string shown;
  // Somebody else's ledger: read and verified in full, never tidied or written.
  bool mirror = false;
  // Threads that read ahead and check signatures; 0: ledger::VerifyThreads().
  unsigned threads = 0;
  // Told how many objects have been read, when given.
  std::function<void(std::uint64_t)> step;
  // Side remarks about what interrupted runs left, each a line ending in a line feed.
  std::function<void(const std::string&)> note;
  // Told how many events that interrupted runs had left unnamed the opening named, if any.
  std::function<void(std::int64_t)> named;
};

// What an opening found in an own ledger's carrier that is not one of its own files: what a
// sync engine that keeps the vault in step between machines leaves.
struct strays {
  // Not ours and not recognised: left as they are and told once.
  std::vector<std::string> foreign;
  // Copies of branch references under other names: merged in by the tidy.
  std::vector<carrier::BranchCopy> branches;
  // Copies of "vask.json" beside it that open under the passphrase for the same anchor: their
  // secrets are merged in by the tidy.
  std::vector<std::string> descriptors;
};

// How a ledger is made (Book::Create).
struct createOptions {
  // The ledger's name as replies show it.
  std::string shown;
  // The PBKDF2 round count of its carrier; 0: carrier::kDefaultRounds.
  std::int64_t rounds = 0;
  // What stands at the name is what an interrupted making left (the caller has looked): it is
  // removed once the new carrier is whole, just before the rename that publishes it.
  bool replace = false;
};

// What a reunion of a ledger with its berth did (Book::reunite).
struct reunion {
  std::int64_t fromThem = 0;  // events the home ledger took from the berth
  std::int64_t fromUs = 0;    // events the berth took from home
  // Each offered event's verdict, by its name, on either side.
  std::map<std::string, std::int64_t> tally;
  // Why the berth took nothing, when home took events and the berth refused them; the call
  // fails instead when home took none.
  std::optional<Error> berthRefused;
};

// What making a copy of a ledger (Book::copyTo) is told as it goes.
struct copyProgress {
  // How many objects are copied so far, of how many the ledger holds (0 once past that).
  std::function<void(std::uint64_t done, std::uint64_t total)> copied;
  // The copy is written; checking it begins.
  std::function<void()> checking;
  // How many objects of the copy the check has read.
  std::function<void(std::uint64_t)> checked;
};

// One ledger on its carrier. A book owns its carrier: it can be moved, never copied, and a
// moved-from book is closed and holds nothing. Not safe to share between threads; its own
// helper threads (the reading ahead at opening) end before a call returns.
class Book {
 public:
  Book() = default;
  Book(Book&& o) noexcept;
  Book& operator=(Book&& o) noexcept;
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;
  ~Book() = default;

  // The name it was opened or made under (the last element of its folder: a ledger folder or
  // a seat), that name as replies show it, and its carrier folder.
  const std::string& name() const { return name_; }
  const std::string& shown() const { return shown_; }
  const std::string& dir() const { return dir_; }
  // Somebody else's ledger: read, never written.
  bool mirror() const { return mirror_; }
  // Whether the book holds an open carrier: not made empty, moved from or closed.
  bool isOpen() const { return car_ != nullptr && !closed_; }
  // The carrier, to read: every write goes through the steps below.
  const carrier::Carrier& car() const { return *car_; }
  // The event graph replayed from the carrier, until closing lets go of it.
  ledger::Ledger& led() { return *led_; }
  const ledger::Ledger& led() const { return *led_; }
  // How many accepted events the carrier's record of checked events held at opening, when it
  // held every one; otherwise none. Closing records the checked events again only when the
  // session has more (carrier/record.h).
  std::optional<std::size_t> recordedAtOpen() const { return recordedAtOpen_; }
  // What the opening found that is not the carrier's own (see strays).
  const strays& found() const { return found_; }

  // Opens the carrier in `dir` on `disk` under the passphrase and replays it. An own ledger is
  // opened with its record of checked events, and tidied when its lock is free at once (see
  // tidy); a mirror is verified in full and left as it is.
  static Result<Book> Open(Disk& disk, const std::string& dir, std::string_view pass,
                           const openOptions& o);
  // Makes a new ledger in `dir` on `disk` whose genesis is `genesis`, its carrier sealed under
  // the passphrase holding `secrets`: the carrier is built whole in a temporary folder beside
  // `dir` (the descriptor, the genesis, the branch "main", each synced), holding the folder's
  // lock, and given its name by one rename that replaces nothing, its parent folder synced.
  // A name exists only once its ledger opens; a refused or interrupted making leaves at most
  // that temporary folder, which the next making beside it sweeps, and the parent folder when
  // this made it is removed again on a refusal. Something at the name fails with
  // errFileExists, unless o.replace says it is an interrupted making's.
  static Result<Book> Create(Disk& disk, const std::string& dir, std::string_view pass,
                             const event::Signed& genesis, const carrier::Secrets& secrets,
                             const createOptions& o);
  // Opens the carrier in `dir` on `disk` and replays it in full, nothing tidied or recorded:
  // a berth, a keyless copy of an own ledger, which the steps below write to as they write
  // the ledger's own carrier.
  static Result<Book> OpenBerth(Disk& disk, const std::string& dir, std::string_view pass,
                                std::string shown);

  // The root key and no authority on a warm ledger; on a cold one the delegated key
  // ("device" first, else the only one) and the grant recorded for it.
  Result<signing> signer() const;
  // Signs and records one event: with the signer's key and authority, the default oracles'
  // attestations, and as parents the given ones, or when none are given the branch "main" as
  // it stands under the carrier's lock.
  Result<event::Signed> record(std::string_view address, std::string_view verb, Bytes payload,
                               std::vector<frame::ID> parents = {});
  // The event built and signed as record does it, "main" read as it stands: for a caller
  // that holds the carrier's lock and has caught up.
  Result<event::Signed> signLocked(const signing& sg, std::string_view address,
                                   std::string_view verb, Bytes payload,
                                   std::vector<frame::ID> parents = {}) const;
  // Takes the carrier's lock, catches up with other sessions and commits the signed event.
  Status commit(const event::Signed& s);
  // The steps of commit under the lock, for a caller that holds it: only when the ledger
  // would accept the event is it stored and "main" moved to it (a head that "main" named
  // and the event does not descend from first gets a branch of its own), and only once
  // both are done does the in-memory ledger hold it. A failure takes back what was stored
  // ("main" put back, the object removed), so that the event never becomes part of the
  // ledger; where the disk confirms neither way, the error is errUnconfirmed and the carrier
  // takes no more writes from this session (writable).
  Status commitLocked(const event::Signed& s);
  // An error once a write to this carrier could not be confirmed either way.
  Status writable() const;
  // Takes in events that another ledger holds, in the order given (parents first), for a
  // caller that holds the carrier's lock and has caught up: each is offered to the ledger, and
  // each one it accepts is stored before the ledger holds it; then `name` names the ledger's
  // heads (nameHeads when none is given). Each offered event's verdict is counted in `tally`
  // when given. All or nothing: a failure takes back everything the call stored (the branches
  // put back as they were, then each object it added removed) and the in-memory ledger is read
  // again from the carrier, so that none of the events becomes part of the ledger, now or
  // after the next opening; where the disk confirms neither way, the error is errUnconfirmed
  // and the carrier takes no more writes from this session. Gives how many were accepted.
  Result<std::int64_t> adopt(const std::vector<const event::Signed*>& events,
                             std::map<std::string, std::int64_t>* tally = nullptr,
                             const std::function<Status()>& name = {});
  // Adds or replaces the given carrier secrets and removes those named in `drop`, rewriting
  // "vask.json" under `pass`, for a caller that holds the carrier's lock. A refused rewrite is
  // taken back: the descriptor is written again as it was, so that no secret of a refused
  // sentence is kept, now or after the next opening. Where the disk confirms neither way, the
  // error is errUnconfirmed and the carrier takes no more writes from this session.
  Status setSecrets(const carrier::Secrets& add, std::string_view pass,
                    const std::vector<std::string>& drop = {});
  // Adds to the in-memory ledger, verified, the events that other sessions stored and named
  // by branches since this one last looked (their objects are stored before any branch names
  // them, so this needs no lock). Gives how many were added.
  Result<std::size_t> catchUp();
  // The parent of the next event: the branch "main", or the genesis when "main" is missing
  // or unreadable. Always exactly one ID.
  std::vector<frame::ID> branchHead() const;
  // The carrier's write lock, waiting at most `wait`; a failure is told in words that name
  // the ledger: another session held it for longer, the medium is read-only, or the lock file
  // may not be made.
  Result<FileLock> lock(std::chrono::milliseconds wait = carrier::kLockWait) const;
  // Gives every head of the in-memory ledger that no branch names a branch: "main" when the
  // head continues it, else a free "main-%d", so that all it holds stays reachable. Call it
  // under the lock.
  Status nameHeads();
  // What interrupted runs and sync engines left: stale temporary files go; every stored event
  // that verifies but that no branch reaches is taken in and named (nameHeads); a branch copy's
  // head that no branch names gets a free "main-N" and then the copy goes; a descriptor copy's
  // secrets that the descriptor lacks are written into it (under `pass`) and then the copy
  // goes. Only with the lock free at once: while another session holds it, what looks left
  // over may be its write in flight. What the opening's replay saw of the objects is not
  // looked for again. Files that are not ours are told once. Failures are told to `note`, and
  // how many events were named to `named`: the ledger stays open either way.
  void tidy(const objectsSeen& seen, std::string_view pass,
            const std::function<void(const std::string&)>& note,
            const std::function<void(std::int64_t)>& named = {});
  // Records the signed event together with carrier secrets that go with it (a delegated key
  // and the grant that empowers it), for a caller that holds the carrier's lock and has caught
  // up: the secrets in "vask.json" first (setSecrets), then the event (commitLocked). One undo:
  // an event that is refused puts every secret it changed back as it was (those it added go),
  // so that nothing of a refused sentence is kept; an event that may be recorded keeps them.
  // A failure to put them back is told to `notTakenBack`; the answer is the event's.
  Status commitWithSecrets(const event::Signed& s, const carrier::Secrets& add,
                           std::string_view pass,
                           const std::function<void(const Error&)>& notTakenBack = {});
  // Events cross between this ledger and its berth (OpenBerth) in both directions, each
  // verified by the side that receives it; nothing is overwritten. Both carriers are written
  // under their locks: the berth's temporaries go, this ledger catches up and stores and names
  // what it holds accepted, then each side takes what the other offers all at once or not at
  // all (adopt), and both sides' heads end up named (pinHeads). A berth of another ledger is
  // refused before anything is written.
  // `settled`, when given, is told once this ledger has settled, before either side takes.
  Result<reunion> reunite(Book& berth, const std::function<void()>& settled = {});
  // One merge event whose parents are `heads` (the ledger's own heads when none are given),
  // under one hold of the lock: every head keeps a branch first, then the merge is recorded
  // (commitLocked). Fewer than two heads are refused.
  Result<event::Signed> merge(std::vector<frame::ID> heads = {});
  // The berth's side of a merge: the carrier in `dir`, which must still be one of the ledger
  // whose genesis is `anchor`, has its pending `heads` named "main-0", "main-1", ... and then
  // the merge added, verified, stored and named by its branches, under its lock. No branch is
  // moved off an event unless that event is in the merge's past; a branch that cannot move
  // leaves the merge a free "main-N".
  static Status MergeOnBerth(Disk& disk, const std::string& dir, std::string_view pass,
                             const frame::ID& anchor, const std::vector<frame::ID>& heads,
                             const event::Signed& merge);
  // Writes into `dir` on `disk`, an empty folder being built (a berth before it is given its
  // name), a keyless copy of this ledger's carrier sealed under `pass` with a master key of its
  // own (`rounds` as createOptions says): the branches are read first, then every object is
  // copied, each synced before the branches are written. Then the copy is opened again and
  // replayed, and must be whole: the same genesis, nothing rejected or waiting, every head of
  // this ledger and every branch copied accepted there, and no key material. Gives how many
  // events the copy holds.
  Result<std::uint64_t> copyTo(Disk& disk, const std::string& dir, std::string_view pass,
                               std::int64_t rounds, const copyProgress& p = {}) const;
  // Names the ledger's heads in ascending ID order: "main", then "main-2", "main-3", ...
  // Branches are moved one file at a time, each only when what it named stays reachable from
  // another branch, so that a kill between two moves never leaves stored events unnamed. Call
  // it under the lock.
  Status pinHeads();
  // Stores every accepted event of the in-memory ledger that the carrier lacks, so that no
  // branch can name an event whose past is not all stored. Call it under the lock.
  Status storeMissing();
  // Records the checked events for the next opening when the session has more than the
  // carrier's record held (never for a mirror, never waiting for the lock), lets go of the
  // in-memory ledger, proves that the carrier still holds every event the session held accepted
  // with its verdict, and closes the carrier, wiping its keys. The carrier may hold more
  // (other sessions write to it too); it has diverged when something the session held is gone
  // from it or no longer verifies. What the opening read in full is proved by its file showing
  // the stamp it had when it was read; a file whose stamp changed (written in place, replaced,
  // removed) and what came after the opening are read back and hashed. When that does not
  // hold, every object is read again and, unless the branches still name the session's heads,
  // the carrier is replayed. A file damaged in place without any change of its stamp is left
  // to the next opening, which reads every object. Closing twice, or closing a book moved
  // from or never opened, does nothing.
  Status close(std::string_view pass, unsigned threads);

 private:
  // Leaves this book empty and closed: nothing held.
  void release() noexcept;
  // The name a book takes from its folder.
  void named(const std::string& dir, std::string shown);

  std::string name_, shown_, dir_;
  std::unique_ptr<carrier::Carrier> car_;
  std::unique_ptr<ledger::Ledger> led_;
  bool mirror_ = false;
  std::optional<std::size_t> recordedAtOpen_;
  // The accepted events as the opening read them from the carrier, each with the stamp of its
  // file as it was read, ascending: closing reads back what came after and every file whose
  // stamp changed, and takes the rest as read (see close).
  std::optional<std::vector<std::pair<frame::ID, FileStamp>>> readAtOpen_;
  // Set when a refused write could not be taken back: the disk's cause.
  std::optional<Error> unconfirmed_;
  // Set once close has closed the carrier.
  bool closed_ = false;
  strays found_;

  // The ledger as replies name it: as shown, else by the name it was opened under, else by
  // its folder.
  std::string ledgerName() const;

  // The tidy's merges of branch copies and descriptor copies, under the lock.
  Status mergeBranchCopies(const std::function<void(const std::string&)>& note);
  Status mergeDescriptorCopies(std::string_view pass,
                               const std::function<void(const std::string&)>& note);
  // Takes back a commit that failed with `cause` (see commitLocked).
  Status undo(const event::Signed& s, const std::optional<frame::ID>& main, bool had,
              const Error& cause);
};

// The words for a write the disk refused for want of room ("the disk is full"), on a read-only
// medium, or for want of permission (naming `ledger`); nullopt for any other cause, whose text
// is then told as it is.
std::optional<std::string> causeInWords(const Error& cause, std::string_view ledger);
// A refused write to the ledger as the person is told it: its cause in words and that nothing
// was written, keeping the cause's identity; any other cause as it is.
Error toldAs(const Error& cause, std::string_view ledger);

// The first "main-%d", from "main-2" up, that no branch is named yet.
std::string freeBranch(const std::map<std::string, frame::ID>& refs);

}  // namespace vask::durable
