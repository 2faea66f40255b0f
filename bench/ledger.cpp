// Ledger benchmark: loading (parse, verify, add, settle) against bare signature verification of
// the same frames; Order, Heads, CausalPast and ActiveGrants against sorting the same number of
// IDs; and how many grants/revoked sets a ledger stores. Two shapes: a linear chain written by a
// delegate under one grant, and a branchy graph of eight lanes with merges, grants, delegated
// notes and revocations. Prints a table; every figure stands beside its baseline as a ratio.
#include "ledger/ledger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/ed25519.h"
#include "event/event.h"
#include "event/grant.h"
#include "frame/frame.h"
#include "report.h"
#include "support.h"

namespace {

using namespace vask;

using vask::bench::Die;
using vask::bench::Must;

crypto::KeyPair Key(std::uint8_t n) {
  crypto::Secret seed(32);
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(n * 7 + i);
  return Must(crypto::KeyFromSeed(seed), "key");
}

Bytes IDBytes(const frame::ID& id) { return Bytes(id.b.begin(), id.b.end()); }

// Encodes and signs an event directly (fields in tag order, parents sorted), without the
// verification that signing through the event package adds: the data set is large.
struct Maker {
  std::uint32_t fresh = 0;
  std::vector<Bytes> frames;  // in the order made: parents before children
  std::vector<frame::ID> ids;

  frame::ID Make(const crypto::KeyPair& k, std::optional<frame::ID> carrier,
                 std::optional<frame::ID> authority, std::vector<frame::ID> parents,
                 std::string_view address, std::string_view verb, const Bytes& payload = {}) {
    frame::Fields f;
    if (carrier) f.push_back({event::kTagCarrier, IDBytes(*carrier)});
    f.push_back({event::kTagAuthor, Bytes(k.Public.begin(), k.Public.end())});
    if (authority) f.push_back({event::kTagAuthority, IDBytes(*authority)});
    if (!parents.empty()) {
      std::sort(parents.begin(), parents.end());
      parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
      Bytes p;
      for (const auto& id : parents) p.insert(p.end(), id.b.begin(), id.b.end());
      f.push_back({event::kTagParents, std::move(p)});
    }
    f.push_back({event::kTagAddress, ToBytes(address)});
    f.push_back({event::kTagVerb, ToBytes(verb)});
    if (!payload.empty()) f.push_back({event::kTagPayload, payload});
    std::uint32_t n = ++fresh;
    f.push_back({event::kTagFresh,
                 Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}});
    Bytes region = Must(frame::Build(frame::kKindEvent, f), "build");
    auto sig = Must(crypto::Sign(k.Private, region), "sign");
    Bytes raw = Must(frame::Seal(region, sig), "seal");
    frame::ID id = frame::Hash(raw);
    frames.push_back(std::move(raw));
    ids.push_back(id);
    return id;
  }
};

Bytes GrantPayload(const crypto::KeyPair& subject, std::string scope, bool canDelegate) {
  event::Grant g{
      Bytes(subject.Public.begin(), subject.Public.end()), std::move(scope), {}, canDelegate};
  return Must(g.Encode(), "grant");
}

const crypto::KeyPair& Root() {
  static crypto::KeyPair k = Key(1);
  return k;
}

// A chain: genesis, a grant to one delegate, then notes by that delegate under the grant.
Maker Chain(std::size_t n) {
  Maker m;
  auto alice = Key(2);
  frame::ID g = m.Make(Root(), {}, {}, {}, "vask", event::kVerbGenesis);
  frame::ID prev =
      m.Make(Root(), g, {}, {g}, "vask", event::kVerbGrant, GrantPayload(alice, "notes", false));
  const frame::ID grant = prev;
  const Bytes text = ToBytes("a line of text, as a person writes it in the ledger");
  while (m.frames.size() < n) prev = m.Make(alice, g, grant, {prev}, "notes/today", "note", text);
  return m;
}

// Eight lanes growing side by side from the genesis. Now and then the root grants a new
// delegate a scope, delegates write in their scopes under their grants, the root revokes a
// grant, and two lanes merge. Every event is made to be accepted: a delegate writes only on a
// lane whose past holds its grant and not its revocation.
Maker Branchy(std::size_t n) {
  constexpr int kLanes = 8;
  Maker m;
  std::mt19937 rng(42);
  frame::ID g = m.Make(Root(), {}, {}, {}, "vask", event::kVerbGenesis);
  struct Lane {
    frame::ID tip;
    std::set<std::size_t> grants, revoked;  // indices into delegates
  };
  struct Delegate {
    crypto::KeyPair key;
    frame::ID grant;
    std::string scope;
  };
  std::vector<Lane> lanes(kLanes, Lane{g, {}, {}});
  std::vector<Delegate> delegates;
  const Bytes text = ToBytes("a line of text, as a person writes it in the ledger");
  for (std::size_t i = 1; m.frames.size() < n; ++i) {
    Lane& lane = lanes[rng() % kLanes];
    if (i % 97 == 0) {
      Delegate d{Key(static_cast<std::uint8_t>(10 + delegates.size() % 200)),
                 {},
                 "room" + std::to_string(delegates.size())};
      d.grant = m.Make(Root(), g, {}, {lane.tip}, "vask", event::kVerbGrant,
                       GrantPayload(d.key, d.scope, false));
      lane.tip = d.grant;
      lane.grants.insert(delegates.size());
      delegates.push_back(std::move(d));
    } else if (i % 389 == 0 && !lane.grants.empty()) {
      std::size_t target = *std::next(lane.grants.begin(), rng() % lane.grants.size());
      lane.tip = m.Make(Root(), g, {}, {lane.tip}, "vask", event::kVerbRevoke,
                        Must(event::Revoke{delegates[target].grant}.Encode(), "revoke"));
      lane.revoked.insert(target);
    } else if (i % 53 == 0) {
      Lane& other = lanes[rng() % kLanes];
      if (other.tip == lane.tip) continue;
      frame::ID merge = m.Make(Root(), g, {}, {lane.tip, other.tip}, "vask", event::kVerbMerge);
      lane.grants.insert(other.grants.begin(), other.grants.end());
      lane.revoked.insert(other.revoked.begin(), other.revoked.end());
      other.grants = lane.grants;
      other.revoked = lane.revoked;
      lane.tip = other.tip = merge;
    } else {
      std::vector<std::size_t> able;
      for (std::size_t d : lane.grants)
        if (!lane.revoked.contains(d)) able.push_back(d);
      if (!able.empty() && rng() % 2 == 0) {
        const Delegate& d = delegates[able[rng() % able.size()]];
        lane.tip = m.Make(d.key, g, d.grant, {lane.tip}, d.scope + "/notes", "note", text);
      } else {
        lane.tip = m.Make(Root(), g, {}, {lane.tip}, "journal", "note", text);
      }
    }
  }
  return m;
}

// The events of a prefix that no other event of the prefix names as a parent.
std::vector<frame::ID> TipsOf(const Maker& m, std::size_t n) {
  std::unordered_set<frame::ID> named;
  for (std::size_t i = 0; i < n; ++i) {
    auto s = Must(event::Parse(m.frames[i]), "parse");
    named.insert(s.Event.Parents.begin(), s.Event.Parents.end());
  }
  std::vector<frame::ID> tips;
  for (std::size_t i = 0; i < n; ++i)
    if (!named.contains(m.ids[i])) tips.push_back(m.ids[i]);
  return tips;
}

// Time is this thread's CPU time: on a shared machine, waiting for a core is not the code's cost.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Best of `reps` runs (shared machines: the minimum is the least disturbed).
double Best(int reps, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    double t0 = Now();
    f();
    best = std::min(best, Now() - t0);
  }
  return best;
}

volatile std::size_t sink;

struct Sized {
  std::size_t n;
  std::unique_ptr<ledger::Ledger> l;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 10000, 100000};
  int reps = 3;
  if (argc > 1 && std::string(argv[1]) == "--quick") {
    sizes = {1000, 10000};
    reps = 1;
  }
  const std::size_t largest = sizes.back();
  std::printf("making %zu-event graphs (chain and branchy)...\n", largest);
  std::fflush(stdout);
  struct Shape {
    const char* name;
    Maker m;
  };
  Shape shapes[] = {{"chain", Chain(largest)}, {"branchy", Branchy(largest)}};

  std::printf("\nLoad per event against bare Ed25519 verification of the same frames\n");
  std::printf("%-8s %8s %12s %12s %8s %12s %8s %8s\n", "shape", "events", "load us/ev",
              "verify us/ev", "ratio", "parse us/ev", "ratio", "sets");
  std::vector<std::vector<Sized>> ledgers(2);
  // The summary rows, printed together at the end.
  struct SummaryRow {
    std::string what;
    std::size_t n;
    double time, floor;
    long peak;
  };
  std::vector<SummaryRow> rows;
  for (int s = 0; s < 2; ++s) {
    const Maker& m = shapes[s].m;
    for (std::size_t n : sizes) {
      std::unordered_map<frame::ID, const Bytes*> store;
      for (std::size_t i = 0; i < n; ++i) store[m.ids[i]] = &m.frames[i];
      ledger::Fetch fetch = [&](const frame::ID& id) -> Result<Bytes> {
        auto it = store.find(id);
        if (it == store.end()) return Fail(Error::New("missing"));
        return *it->second;
      };
      auto heads = TipsOf(m, n);
      // The baseline's inputs are split out beforehand: key, signed region and signature.
      struct Parts {
        ByteView pub, region, sig;
      };
      std::vector<Parts> parts;
      std::vector<Bytes> authors;
      authors.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto f = Must(frame::Parse(m.frames[i]), "frame");
        ByteView author = *frame::Get(f.fields, event::kTagAuthor);
        authors.push_back(Bytes(author.begin(), author.end()));
      }
      for (std::size_t i = 0; i < n; ++i) {
        ByteView raw = m.frames[i];
        parts.push_back({authors[i], raw.first(raw.size() - 64), raw.last(64)});
      }
      double load = 1e300, verify = 1e300, parse = 1e300;
      long loadPeak = -1;
      std::unique_ptr<ledger::Ledger> kept;
      for (int r = 0; r < (n <= 10000 ? reps + 2 : reps);
           ++r) {  // alternate the two so that both see the same noise
        verify = std::min(verify, Best(1, [&] {
                            std::size_t ok = 0;
                            for (const auto& p : parts)
                              ok += crypto::Verify(p.pub, p.region, p.sig);
                            if (ok != n) Die("a frame does not verify");
                            sink = ok;
                          }));
        parse = std::min(parse, Best(1, [&] {
                           std::size_t ok = 0;
                           for (const auto& raw : m.frames) {
                             if (ok == n) break;
                             ok += event::Parse(raw).has_value();
                           }
                           sink = ok;
                         }));
        kept.reset();  // not inside the timing
        // The parse and the loads before have remembered every frame as verified: forget them,
        // so that each load checks every signature, as a process opening the ledger does.
        event::ForgetVerified();
        // The memory the loaded ledger adds, measured on the first load (nothing freed yet).
        std::optional<bench::PeakAbove> mem;
        if (r == 0) mem.emplace();
        load = std::min(load, Best(1, [&] {
                          auto l = Must(ledger::Load(m.frames[0], fetch, heads), "load");
                          kept = std::make_unique<ledger::Ledger>(std::move(l));
                        }));
        if (mem) loadPeak = mem->KiB();
      }
      auto t = kept->Tally();
      if (t.accepted != n || t.pending != 0 || t.rejected != 0) Die("not every event accepted");
      std::printf("%-8s %8zu %12.2f %12.2f %8.3f %12.2f %8.3f %8zu\n", shapes[s].name, n,
                  load / n * 1e6, verify / n * 1e6, load / verify, parse / n * 1e6, parse / verify,
                  kept->SetCount());
      std::fflush(stdout);
      rows.push_back(
          {std::string("ledger load, ") + shapes[s].name + " / Ed25519 verify of its frames", n,
           load, verify, loadPeak});
      ledgers[s].push_back({n, std::move(kept)});
    }
  }

  std::printf(
      "\nQueries against sorting the same number of IDs (std::sort), and growth from\n"
      "%zu to %zu events (n log n grows %.1fx)\n",
      sizes[sizes.size() - 2], largest,
      (largest * std::log2(double(largest))) /
          (sizes[sizes.size() - 2] * std::log2(double(sizes[sizes.size() - 2]))));
  std::printf("%-8s %-12s %8s %12s %12s %8s %8s\n", "shape", "query", "events", "query us",
              "sort us", "ratio", "growth");
  for (int s = 0; s < 2; ++s) {
    struct Query {
      const char* name;
      std::function<std::size_t(const ledger::Ledger&)> run;
    };
    const Query queries[] = {
        {"Order", [](const ledger::Ledger& l) { return l.Order().size(); }},
        {"Heads", [](const ledger::Ledger& l) { return l.Heads().size(); }},
        {"CausalPast", [](const ledger::Ledger& l) { return l.CausalPast(l.Heads()).size(); }},
        {"ActiveGrants", [](const ledger::Ledger& l) { return l.ActiveGrants().size(); }},
    };
    for (const auto& q : queries) {
      double prev = 0;
      for (const auto& sized : ledgers[s]) {
        const ledger::Ledger& l = *sized.l;
        std::vector<frame::ID> ids(shapes[s].m.ids.begin(), shapes[s].m.ids.begin() + sized.n);
        std::shuffle(ids.begin(), ids.end(), std::mt19937(1));
        int qreps = sized.n <= 10000 ? 20 : 5;
        double sort = Best(qreps, [&] {
          auto copy = ids;
          std::sort(copy.begin(), copy.end());
          sink = copy.size();
        });
        bench::PeakAbove mem;
        double t = Best(qreps, [&] { sink = q.run(l); });
        rows.push_back({std::string("ledger ") + q.name + ", " + shapes[s].name +
                            " / std::sort of as many IDs",
                        sized.n, t, sort, mem.KiB()});
        if (sized.n < sizes[sizes.size() - 2]) continue;
        if (prev == 0) {
          std::printf("%-8s %-12s %8zu %12.1f %12.1f %8.3f %8s\n", shapes[s].name, q.name, sized.n,
                      t * 1e6, sort * 1e6, t / sort, "");
        } else {
          std::printf("%-8s %-12s %8zu %12.1f %12.1f %8.3f %7.1fx\n", shapes[s].name, q.name,
                      sized.n, t * 1e6, sort * 1e6, t / sort, t / prev);
        }
        prev = t;
      }
    }
  }

  std::printf("\nShared sets: distinct grants/revoked sets stored at %zu events\n", largest);
  for (int s = 0; s < 2; ++s) {
    const ledger::Ledger& l = *ledgers[s].back().l;
    std::printf(
        "%-8s %zu sets holding %zu IDs (%.1f KiB) for %zu accepted events; %zu grants in "
        "force at the heads\n",
        shapes[s].name, l.SetCount(), l.SetEntries(), l.SetEntries() * 32 / 1024.0,
        l.Tally().accepted, l.ActiveGrants().size());
  }
  for (const auto& r : rows) bench::Row(r.what, bench::Count(r.n), r.time, r.floor, r.peak);
  return 0;
}
