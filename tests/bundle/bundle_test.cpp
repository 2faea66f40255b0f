// What a bundle discloses, checked against a plain reference over randomly built ledgers added
// in shuffled orders, and the bundle file: its lines, exclusive creation and a failed write.
#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/memdisk.h"
#include "covenant/covenant.h"
#include "event/event.h"
#include "ledger/fixture.h"
#include "support/disk.h"

namespace vask::bundle {
namespace {

namespace fs = std::filesystem;
using ledger::testing::Fixture;
using ledger::testing::IDs;
using ledger::testing::Key;
using ledger::testing::MakeKey;
using ledger::testing::MustAdd;

// What the generator knows about a share it made on purpose as a covenant.
struct shareMeant {
  Bytes subject;
  std::string scope;
  frame::ID room;
};

// A ledger built at random from a seed: notes at neighbouring addresses by the root and by a
// writer under a grant; shares to three readers over scopes, rooms and the whole ledger;
// unshares of some of them; and decoys that look like covenants but are not (a share by the
// writer, a share at another address, a payload that does not decode, an unshare of a note).
struct World : Fixture {
  Key writer = MakeKey(200);
  std::vector<Key> readers;
  std::vector<event::Signed> events;
  std::map<frame::ID, shareMeant> shares;  // the real covenants, withdrawn or not
  std::set<frame::ID> withdrawn;

  explicit World(std::uint32_t seed) {
    readers.push_back(alice);
    readers.push_back(bob);
    readers.push_back(carol);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const std::vector<std::string> places = {"notes", "notes/a", "notes/a/b", "notesx",
                                             "work",  "work/x",  "peer"};
    std::vector<frame::ID> all = {genesis.ID};
    auto parents = [&] {
      IDs p = {all[pick(all.size())]};
      if (pick(3) == 0) p.push_back(all[pick(all.size())]);
      std::sort(p.begin(), p.end());
      p.erase(std::unique(p.begin(), p.end()), p.end());
      return p;
    };
    // Events that have the writer's grant in their past: the writer writes on one of them,
    // so that its grant is often not among its parents.
    std::vector<frame::ID> underGrant;
    std::set<frame::ID> under;
    auto add = [&](event::Signed s) {
      if (std::any_of(s.Event.Parents.begin(), s.Event.Parents.end(),
                      [&](const frame::ID& p) { return under.contains(p); }) ||
          s.Event.Verb == event::kVerbGrant) {
        under.insert(s.ID);
        underGrant.push_back(s.ID);
      }
      all.push_back(s.ID);
      events.push_back(std::move(s));
    };
    auto share = [&](const Key& by, IDs ps, const Key& reader, std::string scope, frame::ID room,
                     std::string address) {
      auto p = covenant::Share{reader.pub, scope, {}, room}.Encode();
      EXPECT_TRUE(p.has_value());
      return Make(by, std::move(ps), std::move(address), std::string(covenant::kVerbShare), *p);
    };
    // The writer's grant: every verb that is not reserved, everywhere.
    event::Signed grant = GrantTo(root, {genesis.ID}, writer);
    frame::ID grantID = grant.ID;
    add(std::move(grant));

    for (int i = 0; i < 70; ++i) {
      std::size_t kind = pick(10);
      if (kind <= 2) {
        add(Note(root, parents(), places[pick(places.size())]));
      } else if (kind == 3) {
        IDs ps = parents();
        ps.push_back(underGrant[pick(underGrant.size())]);
        std::sort(ps.begin(), ps.end());
        ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
        add(Note(writer, ps, places[pick(places.size() - 1)], grantID));
      } else if (kind <= 6) {
        const Key& reader = readers[pick(readers.size())];
        std::string scope;
        frame::ID room;
        switch (pick(4)) {
          case 0:
            break;  // the whole ledger
          case 1:
            room = all[pick(all.size())];
            break;
          default:
            scope = places[pick(places.size() - 1)];
        }
        event::Signed s = share(root, parents(), reader, scope, room, "peer");
        shares[s.ID] = {reader.pub, scope, room};
        add(std::move(s));
      } else if (kind == 7 && !shares.empty()) {
        auto it = shares.begin();
        std::advance(it, pick(shares.size()));
        withdrawn.insert(it->first);
        add(Make(root, parents(), "peer", std::string(covenant::kVerbUnshare),
                 *covenant::Unshare{it->first}.Encode()));
      } else if (kind == 8) {
        const Key& reader = readers[pick(readers.size())];
        switch (pick(4)) {
          case 0: {  // by the writer, under its grant
            IDs ps = parents();
            ps.push_back(underGrant[pick(underGrant.size())]);
            std::sort(ps.begin(), ps.end());
            ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
            auto p = covenant::Share{reader.pub}.Encode();
            add(Make(writer, ps, "peer", std::string(covenant::kVerbShare), *p, grantID));
            break;
          }
          case 1:
            add(share(root, parents(), reader, "", {}, "notes"));
            break;
          case 2:
            add(Make(root, parents(), "peer", std::string(covenant::kVerbShare), ToBytes("junk")));
            break;
          default: {  // an unshare of any event: a real withdrawal when it names a share
            frame::ID target = all[pick(all.size())];
            if (shares.contains(target)) withdrawn.insert(target);
            add(Make(root, parents(), "peer", std::string(covenant::kVerbUnshare),
                     *covenant::Unshare{target}.Encode()));
          }
        }
      } else {
        IDs ps = {all[pick(all.size())], all[pick(all.size())]};
        if (ps[0] == ps[1]) continue;
        std::sort(ps.begin(), ps.end());
        add(Merge(root, ps));
      }
    }
  }

  ledger::Ledger Build(std::mt19937& rng, bool shuffle) const {
    ledger::Ledger l = NewLedger();
    auto order = events;
    if (shuffle) std::shuffle(order.begin(), order.end(), rng);
    for (const auto& e : order) MustAdd(l, e);
    for (const auto& e : events) EXPECT_EQ(l.State(e.ID), ledger::State::accepted);
    return l;
  }

  // The plain reference: every event is accepted, so the covenants are the real shares never
  // withdrawn, and the reader's held events are the after event's ancestors.
  Disclosure Reference(const Bytes& reader, const frame::ID& after, const std::string& scope,
                       bool wholePast) const {
    std::map<frame::ID, const event::Signed*> byID;
    byID[genesis.ID] = &genesis;
    for (const auto& e : events) byID[e.ID] = &e;
    auto ancestors = [&](std::vector<frame::ID> from) {
      std::set<frame::ID> seen;
      while (!from.empty()) {
        frame::ID id = from.back();
        from.pop_back();
        if (!seen.insert(id).second) continue;
        for (const auto& p : byID.at(id)->Event.Parents) from.push_back(p);
      }
      return seen;
    };
    auto covers = [](const std::string& s, const std::string& a) {
      return s.empty() || a == s ||
             (a.size() > s.size() && a.compare(0, s.size(), s) == 0 && a[s.size()] == '/');
    };
    std::set<frame::ID> held;
    if (!after.IsZero()) held = ancestors({after});
    std::set<frame::ID> out;
    for (const auto& [id, ev] : byID) {
      if (held.contains(id)) continue;
      if (!scope.empty() && !covers(scope, ev->Event.Address)) continue;
      for (const auto& [sid, m] : shares) {
        if (withdrawn.contains(sid) || m.subject != reader) continue;
        if (m.room.IsZero() ? covers(m.scope, ev->Event.Address) : m.room == id) {
          out.insert(id);
          break;
        }
      }
    }
    if (wholePast) {
      for (const auto& id : ancestors({out.begin(), out.end()})) {
        if (!held.contains(id)) out.insert(id);
      }
    }
    std::set<frame::ID> withheld;
    for (const auto& id : out) {
      const event::Event& e = byID.at(id)->Event;
      std::vector<frame::ID> deps = e.Parents;
      if (e.Authority) deps.push_back(*e.Authority);
      for (const auto& p : deps) {
        if (!out.contains(p) && !held.contains(p)) withheld.insert(p);
      }
    }
    return {{out.begin(), out.end()}, {withheld.begin(), withheld.end()}};
  }
};

// The IDs of the list that are also in the ledger's order, in that order.
std::vector<frame::ID> inOrder(const ledger::Ledger& l, const std::vector<frame::ID>& ids) {
  std::set<frame::ID> want(ids.begin(), ids.end());
  std::vector<frame::ID> out;
  for (const auto& id : l.Order())
    if (want.contains(id)) out.push_back(id);
  return out;
}

std::vector<frame::ID> sorted(std::vector<frame::ID> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Disclosable, MatchesThePlainReferenceInEveryOrder) {
  std::size_t checked = 0, nonEmpty = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    World w(seed);
    std::mt19937 rng(seed * 7919);
    ledger::Ledger first = w.Build(rng, false);
    std::vector<ledger::Ledger> shuffled;
    for (int round = 0; round < 3; ++round) shuffled.push_back(w.Build(rng, true));

    const std::vector<frame::ID> afters = {frame::ID{}, w.events[w.events.size() / 2].ID};
    for (const Key& reader : w.readers) {
      for (const frame::ID& after : afters) {
        for (const std::string scope : {"", "notes"}) {
          for (bool whole : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " scope " << scope << " whole "
                                              << whole << " after " << after.Short());
            Disclosure want = w.Reference(reader.pub, after, scope, whole);
            auto got = Disclosable(first, reader.pub, after, scope, whole);
            bool anyLive = std::any_of(w.shares.begin(), w.shares.end(), [&](const auto& s) {
              return !w.withdrawn.contains(s.first) && s.second.subject == reader.pub;
            });
            if (!anyLive) {
              ASSERT_FALSE(got.has_value());
              EXPECT_TRUE(Is(got.error(), errNoCovenant));
              continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().Text();
            EXPECT_EQ(sorted(got->disclosed), want.disclosed);
            EXPECT_EQ(sorted(got->withheld), want.withheld);
            EXPECT_EQ(got->disclosed, inOrder(first, got->disclosed));
            EXPECT_EQ(got->withheld, inOrder(first, got->withheld));
            for (const ledger::Ledger& l : shuffled) {
              auto again = Disclosable(l, reader.pub, after, scope, whole);
              ASSERT_TRUE(again.has_value());
              EXPECT_EQ(again->disclosed, got->disclosed);
              EXPECT_EQ(again->withheld, got->withheld);
            }
            ++checked;
            if (!got->disclosed.empty()) ++nonEmpty;
          }
        }
      }
    }
  }
  // The generator must actually exercise disclosure.
  EXPECT_GT(checked, 100u);
  EXPECT_GT(nonEmpty, 50u);
}

class Bundles : public ::testing::Test, public Fixture {
 protected:
  Bundles() {
    dir = fs::temp_directory_path() / ("vask-bundle-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~Bundles() override { fs::remove_all(dir); }
  event::Signed ShareTo(IDs parents, const Key& reader, std::string scope = "") {
    return Make(root, std::move(parents), "peer", std::string(covenant::kVerbShare),
                *covenant::Share{reader.pub, std::move(scope)}.Encode());
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  fs::path dir;
};

TEST_F(Bundles, ScopeWithholdsWhatWasNeverOpened) {
  ledger::Ledger l = NewLedger();
  auto g = GrantTo(root, {genesis.ID}, alice, "notes", {"note"});
  auto outside = Note(root, {g.ID}, "work");
  auto inside = Note(alice, {outside.ID}, "notes/a", g.ID);
  auto s = ShareTo({inside.ID}, bob, "notes");
  for (const auto& e : {g, outside, inside, s}) MustAdd(l, e);

  auto d = Disclosable(l, bob.pub, {}, "", false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->disclosed, IDs{inside.ID});
  EXPECT_EQ(d->withheld, inOrder(l, {outside.ID, g.ID}));

  // A whole-ledger opening gives every accepted event, the genesis first, and withholds none.
  auto whole = ShareTo({s.ID}, carol);
  MustAdd(l, whole);
  d = Disclosable(l, carol.pub, {}, "", false);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->disclosed, l.Order());
  EXPECT_TRUE(d->withheld.empty());

  EXPECT_EQ(Disclosable(l, Bytes(31, 1), {}, "", false).error().Text(),
            "bundle: peer key size (31)");
  EXPECT_TRUE(Is(Disclosable(l, alice.pub, {}, "", false).error(), errNoCovenant));
}

TEST_F(Bundles, FileLinesAndExclusiveCreation) {
  ledger::Ledger l = NewLedger();
  auto n1 = Note(root, {genesis.ID}, "notes");
  auto s = ShareTo({n1.ID}, bob);
  for (const auto& e : {n1, s}) MustAdd(l, e);
  Have h{genesis.ID, {}, "", l.Order()};
  EXPECT_EQ(FileName(bob.pub), "vask-bundle-" + Hex(bob.pub).substr(0, 12) + ".jsonl");
  fs::path p = dir / FileName(bob.pub);
  ASSERT_TRUE(Write(TestDisk(), p.string(), l, h).has_value());

  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read(p);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 1 + h.IDs.size());
  EXPECT_EQ(lines[0], "{\"kind\":\"have\",\"ledger\":\"" + genesis.ID.String() + "\",\"ids\":[\"" +
                          h.IDs[0].String() + "\",\"" + h.IDs[1].String() + "\",\"" +
                          h.IDs[2].String() + "\"]}");
  for (std::size_t i = 0; i < h.IDs.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i + 1]);
    EXPECT_EQ(j.size(), 2u);
    EXPECT_EQ(j["id"], h.IDs[i].String());
    auto raw = ParseHex(j["raw"].get<std::string>());
    ASSERT_TRUE(raw.has_value());
    auto parsed = event::Parse(*raw);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->ID, h.IDs[i]);
  }

  // After and scope appear only when given.
  auto line = HaveLine({genesis.ID, n1.ID, "notes", {}});
  EXPECT_EQ(*line, "{\"kind\":\"have\",\"ledger\":\"" + genesis.ID.String() + "\",\"after\":\"" +
                       n1.ID.String() + "\",\"scope\":\"notes\",\"ids\":[]}");

  // A second bundle never replaces the first.
  auto again = Write(TestDisk(), p.string(), l, Have{genesis.ID, {}, "", {genesis.ID}});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), errCreate));
  EXPECT_EQ(read(p), text);
  // Nor a link planted under its name.
  fs::path link = dir / "planted.jsonl";
  fs::create_symlink(dir / "target", link);
  EXPECT_FALSE(Write(TestDisk(), link.string(), l, h).has_value());
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST_F(Bundles, FailedWriteLeavesNoPartialFile) {
  ledger::Ledger l = NewLedger();
  IDs ids = {genesis.ID};
  frame::ID last = genesis.ID;
  for (int i = 0; i < 30; ++i) {  // well over one 4096-byte buffer
    auto n = Note(root, {last}, "notes");
    MustAdd(l, n);
    ids.push_back(n.ID);
    last = n.ID;
  }
  fs::path p = dir / "partial.jsonl";
  FaultDisk full(TestDisk());
  full.FailAt(DiskCall::write, 2, ENOSPC);  // the second buffer
  Status st;
  { st = Write(full, p.string(), l, Have{genesis.ID, {}, "", ids}); }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Errno(), ENOSPC);
  EXPECT_TRUE(Is(st.error(), errNoSpace));
  // Told by the bundle's own name and the cause in words, never by the temporary name.
  EXPECT_EQ(st.error().Text(),
            "bundle: cannot write the file " + p.string() + ": No space left on device");
  {
    FaultDisk failing(TestDisk());
    failing.FailAt(DiskCall::sync, 1, EIO);
    st = Write(failing, p.string(), l, Have{genesis.ID, {}, "", ids});
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "bundle: cannot write the file " + p.string() + ": Input/output error");
  EXPECT_FALSE(fs::exists(p));
  // A file that cannot be made is errCreate and keeps the errno behind it.
  {
    FaultDisk readOnly(TestDisk());
    readOnly.FailAt(DiskCall::create, 1, EROFS);
    st = Write(readOnly, p.string(), l, Have{genesis.ID, {}, "", ids});
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), errCreate));
  EXPECT_EQ(st.error().Errno(), EROFS);
  EXPECT_EQ(st.error().Text(),
            "bundle: cannot create the file " + p.string() + ": Read-only file system");
  EXPECT_FALSE(fs::exists(p));
  // The retry succeeds.
  EXPECT_TRUE(Write(TestDisk(), p.string(), l, Have{genesis.ID, {}, "", ids}).has_value());
  EXPECT_TRUE(fs::exists(p));

  // An ID the ledger does not hold is an error, and leaves nothing either.
  fs::path q = dir / "unknown.jsonl";
  frame::ID stray;
  stray.b.fill(9);
  EXPECT_FALSE(Write(TestDisk(), q.string(), l, Have{genesis.ID, {}, "", {stray}}).has_value());
  EXPECT_FALSE(fs::exists(q));
}

// A power cut at each sync point of a bundle write: an answered write leaves the whole file;
// an unanswered one leaves it whole or absent, never a name that a retry trips on with only
// part of the events.
TEST_F(Bundles, PowerCutAtEverySyncPoint) {
  ledger::Ledger l = NewLedger();
  Have h{genesis.ID, {}, "", {genesis.ID}};
  MemDisk start;
  ASSERT_TRUE(start.MakeDir("/out"));
  ASSERT_TRUE(start.SyncDir("/"));
  int syncs = 0;
  std::string whole;
  {
    auto d = start.Clone();
    FaultDisk count(*d);
    ASSERT_TRUE(Write(count, "/out/b.jsonl", l, h));
    syncs = count.Syncs();
    auto b = d->ReadAll("/out/b.jsonl", 1 << 20);
    ASSERT_TRUE(b);
    whole.assign(b->begin(), b->end());
  }
  EXPECT_EQ(syncs, 2);  // the file, then its folder
  for (int k = 0; k <= syncs; ++k) {
    SCOPED_TRACE("cut after sync " + std::to_string(k));
    auto d = start.Clone();
    bool answered = false;
    {
      FaultDisk f(*d);
      f.StopAfterSyncs(k);
      answered = Write(f, "/out/b.jsonl", l, h).has_value();
    }
    d->PowerCut();
    auto b = d->ReadAll("/out/b.jsonl", 1 << 20);
    if (answered) {
      ASSERT_TRUE(b);
      EXPECT_EQ(std::string(b->begin(), b->end()), whole);
    } else if (b) {
      EXPECT_EQ(std::string(b->begin(), b->end()), whole);
    }
  }
}

}  // namespace
}  // namespace vask::bundle
