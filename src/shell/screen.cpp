#include "shell/screen.h"


#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/disk.h"
#include "base/format.h"
#include "carrier/carrier.h"
#include "covenant/covenant.h"
#include "event/grant.h"
#include "shell/grammar.h"
#include "shell/guard.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "shell/reserve.h"
#include "size/size.h"
#include "tui/layout.h"
#include "tui/progress.h"
#include "tui/sentences.h"

namespace vask::shell {

namespace {

constexpr std::string_view kOwnAuthority = "the ledger's own owner";
constexpr std::string_view kWholeLedger = "(the whole ledger)";
// The ledger view never shows more events than this.
constexpr std::size_t kShownEvents = 40;

// Every accepted event's address and the places above it ("notes" for "notes/home").
void addAddress(std::set<std::string>& all, const std::string& a) {
  for (std::size_t slash = a.find('/'); slash != std::string::npos;
       slash = a.find('/', slash + 1)) {
    all.insert(a.substr(0, slash));
  }
  all.insert(a);
}

// What one accepted event, met in the order, changes in the view beyond the newest: its
// address, and the covenants when it is the owner's share or unshare.
void takeIn(openLedger::screenView& v, const frame::ID& id, const event::Signed& s,
            const Bytes& root) {
  const event::Event& e = s.Event;
  addAddress(v.addresses, e.Address);
  if (e.Address != covenant::kPeerAddress || e.Author != root) return;
  if (e.Verb == covenant::kVerbShare) {
    auto sh = covenant::DecodeShare(e.Payload);
    if (!sh || v.withdrawn.contains(id)) return;
    v.covenants.push_back(covenant::Covenant{id, std::move(sh->Subject), std::move(sh->Scope),
                                             std::move(sh->SealTo), sh->Room});
  } else if (e.Verb == covenant::kVerbUnshare) {
    auto un = covenant::DecodeUnshare(e.Payload);
    if (!un) return;
    v.withdrawn.insert(un->Target);
    std::erase_if(v.covenants, [&](const covenant::Covenant& c) { return c.ID == un->Target; });
  }
}

// Brings the view up to the ledger when everything accepted since it was found descends from
// every head it held (a write, a merge, several sentences' events in a row): those events then
// come after all the others in the order, so they go on top of the newest in their own order,
// and nothing older is read. Walks back from the heads to the old ones, reading only the new
// events; false, with the view untouched, when the change is of any other shape.
bool advance(openLedger::screenView& v, const ledger::Ledger& led, std::size_t accepted,
             const std::vector<frame::ID>& heads) {
  if (accepted <= v.accepted || v.heads.empty() || v.heads.size() > 64) return false;
  const std::size_t k = accepted - v.accepted;
  if (k > kShownEvents * 64) return false;  // a large change: the whole walk is no dearer
  struct added {
    event::Signed s;
    std::vector<frame::ID> children;  // among the added events
    std::size_t waiting = 0;          // parents among the added events not yet placed
    std::uint64_t heads = 0;          // the old heads in its past, one bit each
  };
  std::map<frame::ID, added> got;
  auto oldHead = [&](const frame::ID& id) -> int {
    auto it = std::find(v.heads.begin(), v.heads.end(), id);
    return it == v.heads.end() ? -1 : static_cast<int>(it - v.heads.begin());
  };
  std::vector<frame::ID> stack;
  for (const frame::ID& h : heads) {
    if (oldHead(h) < 0) stack.push_back(h);
  }
  while (!stack.empty()) {
    frame::ID id = stack.back();
    stack.pop_back();
    if (got.contains(id) || oldHead(id) >= 0) continue;
    if (got.size() == k || led.State(id) != ledger::State::accepted) return false;
    std::optional<event::Signed> e = led.Peek(id);
    if (!e) return false;
    for (const frame::ID& p : e->Event.Parents) stack.push_back(p);
    got.emplace(id, added{std::move(*e), {}, 0, 0});
  }
  if (got.size() != k) return false;
  for (auto& [id, a] : got) {
    for (const frame::ID& p : a.s.Event.Parents) {
      if (auto it = got.find(p); it != got.end()) {
        it->second.children.push_back(id);
        ++a.waiting;
      }
    }
  }
  // The order among the added events: parents first, the smallest ID first among those ready.
  std::set<frame::ID> ready;
  for (const auto& [id, a] : got) {
    if (a.waiting == 0) ready.insert(id);
  }
  std::vector<frame::ID> order;
  const std::uint64_t all = v.heads.size() == 64 ? ~0ULL : (1ULL << v.heads.size()) - 1;
  while (!ready.empty()) {
    frame::ID id = *ready.begin();
    ready.erase(ready.begin());
    added& a = got.at(id);
    for (const frame::ID& p : a.s.Event.Parents) {
      if (int i = oldHead(p); i >= 0) a.heads |= 1ULL << i;
      if (auto it = got.find(p); it != got.end()) a.heads |= it->second.heads;
    }
    if (a.heads != all) return false;
    for (const frame::ID& c : a.children) {
      if (--got.at(c).waiting == 0) ready.insert(c);
    }
    order.push_back(id);
  }
  if (order.size() != k) return false;
  const Bytes root = led.Root();
  std::vector<frame::ID> newest;
  std::vector<std::optional<tui::EventItem>> items;
  for (auto it = order.rbegin(); it != order.rend() && newest.size() < kShownEvents; ++it) {
    newest.push_back(*it);
    items.emplace_back();
  }
  for (std::size_t i = 0; i < v.newest.size() && newest.size() < kShownEvents; ++i) {
    newest.push_back(v.newest[i]);
    items.push_back(std::move(v.items[i]));
  }
  for (const frame::ID& id : order) takeIn(v, id, got.at(id).s, root);
  v.newest = std::move(newest);
  v.items = std::move(items);
  v.accepted = accepted;
  v.heads = heads;
  return true;
}

// The screen's view of the ledger, up to date. Found whole, it walks the whole order once,
// reading each event without keeping it; after that, a change that only adds events below
// every head (see advance) reads only those. A store or branch move anywhere
// (carrier::Generation) changes the folder: the room used is counted again.
openLedger::screenView& viewOf(openLedger& l) {
  const ledger::Ledger& led = l.book.led();
  const std::size_t accepted = led.Tally().accepted;
  const std::uint64_t generation = carrier::Generation();
  auto& v = l.screen;
  std::vector<frame::ID> heads = led.Heads();
  if (v && v->led == &led && (v->accepted != accepted || v->heads != heads)) {
    if (!advance(*v, led, accepted, heads)) v.reset();
  }
  if (v && v->led == &led) {
    if (v->generation != generation) {
      v->generation = generation;
      v->used.reset();
    }
    return *v;
  }
  v = openLedger::screenView{};
  v->led = &led;
  v->generation = generation;
  v->accepted = accepted;
  v->heads = std::move(heads);
  const Bytes root = led.Root();
  std::vector<frame::ID> order = led.Order();
  for (const frame::ID& id : order) {
    if (std::optional<event::Signed> e = led.Peek(id)) takeIn(*v, id, *e, root);
  }
  for (auto it = order.rbegin(); it != order.rend() && v->newest.size() < kShownEvents; ++it) {
    v->newest.push_back(*it);
  }
  v->items.resize(v->newest.size());
  return *v;
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

void addUsed(const DiskFolder& d, std::int64_t& sum, int depth = 0) {
  auto entries = d.Entries();
  if (!entries || depth > 32) return;
  for (const DiskEntry& e : *entries) {
    if (e.kind == FileKind::folder) {
      if (auto sub = d.Folder(e.name)) addUsed(**sub, sum, depth + 1);
    } else if (auto st = d.Lstat(e.name)) {
      sum += static_cast<std::int64_t>(st->size);
    }
  }
}

void addUsed(Disk& disk, const std::string& dir, std::int64_t& sum) {
  if (auto d = disk.OpenFolder(dir, "")) addUsed(**d, sum);
}

std::vector<std::string_view> wordsOf(std::string_view t) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < t.size();) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != '\t') ++j;
    if (j > i) words.push_back(t.substr(i, j - i));
    i = j;
  }
  return words;
}

// The next words of the sentence table that may follow the words typed: for each sentence
// whose words so far agree with them (a placeholder agrees with any one word), its next word
// when that is a word and not a placeholder.
std::vector<std::string> sentenceWords(const std::vector<std::string_view>& typed,
                                       std::string_view word) {
  std::vector<std::string> out;
  const std::string prefix = AsciiLower(word);
  for (const tui::Sentence& row : tui::Sentences) {
    std::vector<std::string_view> say = wordsOf(row.Say);
    if (say.size() <= typed.size()) continue;
    bool agrees = true;
    for (std::size_t i = 0; i < typed.size() && agrees; ++i) {
      agrees = say[i].starts_with("{") || foldFrame(typed[i]) == foldFrame(say[i]);
    }
    std::string_view next = say[typed.size()];
    if (!agrees || next.starts_with("{") || !next.starts_with(prefix)) continue;
    std::string whole = std::string(next) + " ";
    if (std::find(out.begin(), out.end(), whole) == out.end()) out.push_back(std::move(whole));
  }
  return out;
}

std::string quoted(const std::string& t) { return "“" + t + "”"; }

}  // namespace

// The whole chain, newest first, three lines an event as the ledger view shows them.
tui::wholeView wholeChain(session& s) {
  tui::wholeView v;
  if (!s.current) return v;
  const openLedger& l = *s.current;
  const ledger::Ledger& led = l.book.led();
  std::vector<frame::ID> order = led.Order();
  v.title = "THE CHAIN, IN CAUSAL ORDER";
  v.lines.reserve(order.size() * 3 + 1);
  v.lines.push_back(Sprintf("%s of %s, newest first; I am standing at %s.",
                            countOf(static_cast<std::int64_t>(order.size()), "event"),
                            l.book.name(), led.Heads().front().Short()));
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::optional<event::Signed> e = led.Peek(*it);
    if (!e) continue;
    v.lines.push_back(
        Sprintf("● ACCEPTED  %s  %s at %s", it->Short(), e->Event.Verb, e->Event.Address));
    // A note of several lines shows them as written, the later ones indented.
    std::vector<std::string> rows = tui::splitReply(describePayload(s, l, *e));
    if (e->Event.Verb != "note" && rows.size() > 1) {
      std::string one;
      for (const std::string& r : rows) one += (one.empty() ? "" : " ") + r;
      rows = {one};
    }
    if (rows.empty()) rows.emplace_back();
    rows.front() = "  “" + rows.front();
    rows.back() += "”";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      v.lines.push_back(i == 0 ? std::move(rows[i]) : "    " + rows[i]);
    }
    std::string by =
        "  by " + (e->Event.Authority ? e->Event.Authority->Short() : std::string(kOwnAuthority));
    by += e->Event.Parents.empty() ? "  ·  genesis"
                                   : "  ·  after " + e->Event.Parents.front().Short();
    v.lines.push_back(std::move(by));
  }
  return v;
}

// The waiting sentence whole, with what it would become.
tui::wholeView wholeDraft(session& s) {
  tui::wholeView v;
  tui::Snapshot snap = s.snapshot();
  if (!snap.Draft) return v;
  const tui::Draft& d = *snap.Draft;
  v.title = "A SENTENCE IS WAITING";
  v.lines = {quoted(d.Sentence),
             "",
             "ADDRESS    " + d.Address,
             "VERB       " + d.Verb,
             "AUTHORITY  " + d.Authority,
             "PARENT     " + d.Parent,
             "PAYLOAD    " + countOf(static_cast<std::int64_t>(d.PayloadBytes), "byte"),
             "",
             "NOT RECORDED — nothing has crossed into the ledger.",
             "\"write\" crosses the recording boundary. There is no undo past it."};
  return v;
}

// The grants and openings in force, with their whole IDs (the ones "take back" wants).
tui::wholeView wholeAuthority(session& s) {
  tui::wholeView v;
  if (!s.current) return v;
  const ledger::Ledger& led = s.current->book.led();
  std::vector<frame::ID> heads = led.Heads();
  v.title = "AUTHORITY";
  v.lines.push_back("WRITING");
  std::size_t before = v.lines.size();
  for (const frame::ID& id : led.ActiveGrants(heads)) {
    const event::Signed* e = led.Get(id);
    if (e == nullptr) continue;
    auto g = event::DecodeGrant(e->Event.Payload);
    if (!g) continue;
    v.lines.push_back(Sprintf("● %s  may %s at %s", keyWithName(*s.current, g->Subject),
                              joined(g->Verbs, ", "),
                              g->Scope.empty() ? std::string(kWholeLedger) : g->Scope));
    v.lines.push_back("  grant " + id.String());
  }
  if (v.lines.size() == before) v.lines.push_back("Nothing is entrusted.");
  v.lines.push_back("");
  v.lines.push_back("DISCLOSURE");
  before = v.lines.size();
  for (const covenant::Covenant& k : viewOf(*s.current).covenants) {
    std::string reach = k.Reach().IsRoom() ? "the one event " + k.Room.Short()
                        : k.Scope.empty()  ? std::string(kWholeLedger)
                                           : k.Scope;
    v.lines.push_back(
        Sprintf("● %s  may receive at %s", keyWithName(*s.current, k.Subject), reach));
    v.lines.push_back("  opening " + k.ID.String());
  }
  if (v.lines.size() == before) v.lines.push_back("Nothing is opened to anyone.");
  v.lines.push_back("");
  v.lines.push_back(
      "FROM HERE ON — taking authority back closes the future; it does not erase "
      "the past.");
  return v;
}

Result<tui::said> session::say(std::string_view line) {
  auto r = parse(line);
  if (!r) {
    std::string meant = didYouMean(line);
    if (!meant.empty()) {
      return Failf("I do not know that sentence — did you mean \"%s\"? \"/\" lists the ones I do",
                   escapeWord(meant));
    }
    return Failf("I do not know that sentence — \"/\" lists the ones I do");
  }
  const std::string before = r->op == Op::write && !drafted.empty() ? draftLine : std::string();
  VASK_TRY(std::string reply, execute(*this, *r));
  if (!before.empty()) {
    // A second "write at" replaces the draft that waited: say which.
    *notes << Sprintf("(it replaces the draft that waited: %q)\n", before);
    notes->flush();
  }
  return tui::said{std::move(reply), r->op == Op::close};
}

tui::Snapshot session::snapshot() {
  tui::Snapshot snap;
  snap.Vault = vault;
  if (!current) return snap;
  const openLedger& l = *current;
  const ledger::Ledger& led = l.book.led();

  snap.LedgerName = l.book.name();
  snap.Anchor = led.Genesis().Short();
  std::vector<frame::ID> heads = led.Heads();
  snap.Heads = static_cast<int>(heads.size());
  if (!heads.empty()) snap.Head = heads.front().Short();

  auto sign = l.book.signer();
  snap.Custody = sign ? "warm" : "cold";
  snap.Verified = true;

  openLedger::screenView& c = viewOf(*current);
  if (const event::Signed* g = led.Get(led.Genesis())) {
    std::int64_t r = reservationIn(g->Event.Payload);
    if (r > 0) {
      if (!c.used) c.used = usedBy(*disk, l.book.dir());
      snap.Reserved = size::Write(r);
      snap.Used = size::Write(*c.used);
      snap.Over = *c.used > r;
    }
  }

  ledger::Tallies t = led.Tally();
  snap.Accepted = static_cast<int>(t.accepted);
  snap.Rejected = static_cast<int>(t.rejected);
  snap.Pending = static_cast<int>(t.pending);

  // Each row is made once and kept while the key names it may show stay the same; a file's
  // row says what the library holds now, so it is made again every time.
  std::string names = authorityInWords ? "words\n" : "ids\n";
  if (l.book.isOpen()) {
    for (const std::string& n : l.book.car().SecretNames()) names += n + "\n";
  }
  if (names != c.itemsFor) {
    c.itemsFor = std::move(names);
    for (auto& item : c.items) item.reset();
  }
  for (std::size_t i = 0; i < c.newest.size(); ++i) {
    if (c.items[i]) {
      snap.Events.push_back(*c.items[i]);
      continue;
    }
    const frame::ID& id = c.newest[i];
    std::optional<event::Signed> e = led.Peek(id);
    if (!e) continue;
    tui::EventItem item;
    item.ID = id.Short();
    item.Verdict = "accepted";
    item.Verb = e->Event.Verb;
    item.Address = e->Event.Address;
    item.Payload = describePayload(*this, l, *e);
    if (!e->Event.Parents.empty()) item.Parent = e->Event.Parents.front().Short();
    item.Authority = e->Event.Authority ? e->Event.Authority->Short() : std::string(kOwnAuthority);
    if (item.Verb != kVerbContentPut) c.items[i] = item;
    snap.Events.push_back(std::move(item));
  }

  if (!drafted.empty()) {
    std::string authority(kOwnAuthority);
    if (sign && sign->authority) authority = sign->authority->Short();
    std::vector<frame::ID> parents = l.book.branchHead();
    if (auto v = work.Preview(drafted, parents, authority)) {
      tui::Draft d;
      d.Sentence = draftLine;
      d.Address = v->Address;
      d.Verb = v->Verb;
      d.PayloadBytes = static_cast<long long>(v->PayloadBytes);
      d.Authority = authority;
      if (!parents.empty()) d.Parent = parents.front().Short();
      snap.Draft = std::move(d);
    }
  }

  // Grants of writing in force at the heads. The authority sentences fill in more later; a
  // grant whose event or payload cannot be read is left out.
  for (const frame::ID& id : led.ActiveGrants(heads)) {
    const event::Signed* e = led.Get(id);
    if (e == nullptr) continue;
    auto grant = event::DecodeGrant(e->Event.Payload);
    if (!grant) continue;
    snap.Grants.push_back(
        tui::AuthorityItem{id.Short(), keyWithName(l, grant->Subject),
                           grant->Scope.empty() ? std::string(kWholeLedger) : grant->Scope,
                           "may " + joined(grant->Verbs, ", ")});
  }
  // Covenants of reading in force at the heads. A room opens one event, not the whole
  // ledger, and is named as that event.
  for (const covenant::Covenant& k : c.covenants) {
    std::string reach = k.Reach().IsRoom() ? "the one event " + k.Room.Short()
                        : k.Scope.empty()  ? std::string(kWholeLedger)
                                           : k.Scope;
    snap.Covenants.push_back(tui::AuthorityItem{k.ID.Short(), keyWithName(l, k.Subject),
                                                std::move(reach), "may receive"});
  }
  return snap;
}

std::vector<std::string> completions(session& s, std::string_view before, std::string_view word) {
  std::vector<std::string> out;
  std::vector<std::string_view> words = wordsOf(before);
  if (words.size() == 3 && foldFrame(words[0]) == "open" && foldFrame(words[1]) == "the" &&
      foldFrame(words[2]) == "ledger") {
    for (const std::string& n : ledgerNames(s)) {
      if (n.starts_with(word)) out.push_back(n);
    }
    return out;
  }
  auto is = [&](std::size_t i, std::string_view w) {
    return i < words.size() && foldFrame(words[i]) == w;
  };
  // After "read ", "write at " and the two "entrust" sentences' place: the addresses used in
  // the open ledger, one level at a time ("notes/" before "notes/home/").
  const bool readAt = words.size() == 1 && is(0, "read");
  const bool writeAt = words.size() == 2 && is(0, "write") && is(1, "at");
  const bool entrustAt =
      (words.size() == 3 && is(0, "entrust") && is(1, "writing") && is(2, "at")) ||
      (words.size() == 2 && is(0, "entrust") && is(1, "reading"));
  if (readAt || writeAt || entrustAt) {
    if (!s.current) return out;
    // Only the first address of each level is looked at: the rest of the level is skipped
    // by one search, so a place holding many addresses costs no more than one.
    const std::set<std::string>& all = viewOf(*s.current).addresses;
    std::set<std::string> levels;
    for (auto it = all.lower_bound(std::string(word)); it != all.end() && it->starts_with(word);) {
      const std::string& a = *it;
      const std::size_t slash = a == word ? std::string::npos : a.find('/', word.size());
      if (slash == std::string::npos) {
        if (a != word) levels.insert(a);
        ++it;
        continue;
      }
      std::string level = a.substr(0, slash + 1);
      std::string past = level;
      past.back() = static_cast<char>('/' + 1);  // the first text after every one below level
      levels.insert(std::move(level));
      it = all.lower_bound(past);
    }
    // A place with places below it is offered once, as the folder it is.
    for (const std::string& l : levels) {
      if (!levels.contains(l + "/")) out.push_back(l);
    }
    return out;
  }
  // After "to " of the "entrust" sentences and "for " of the bundle: the names keys are kept
  // under.
  const bool toWho = (words.size() == 5 && is(0, "entrust") && is(1, "writing") && is(4, "to")) ||
                     (words.size() == 4 && is(0, "entrust") && is(1, "reading") && is(3, "to")) ||
                     (words.size() == 4 && is(0, "carry") && is(3, "for"));
  if (toWho) {
    if (!s.current || !s.current->book.isOpen()) return out;
    for (const std::string& n : s.current->book.car().SecretNames()) {
      if (!n.starts_with(durable::kKeyPrefix)) continue;
      std::string name = n.substr(durable::kKeyPrefix.size());
      if (name.starts_with(word)) out.push_back(std::move(name));
    }
    return out;
  }
  // After "take back the grant ": every live grant and opening, listed with whom it names and
  // what it covers; the word typed is its whole ID.
  if (words.size() == 4 && is(0, "take") && is(1, "back") && is(2, "the") && is(3, "grant")) {
    if (!s.current) return out;
    const std::string prefix = AsciiLower(word);
    const openLedger& l = *s.current;
    const ledger::Ledger& led = l.book.led();
    std::vector<frame::ID> heads = led.Heads();
    for (const frame::ID& id : led.ActiveGrants(heads)) {
      std::string whole = id.String();
      if (!whole.starts_with(prefix)) continue;
      const event::Signed* e = led.Get(id);
      std::string covers = "a grant";
      if (e != nullptr) {
        if (auto g = event::DecodeGrant(e->Event.Payload)) covers = grantCovers(l, *g);
      }
      out.push_back(whole + "\t" + id.Short() + "…  " + covers);
    }
    for (const covenant::Covenant& c : covenant::ActiveAt(led, heads)) {
      std::string whole = c.ID.String();
      if (!whole.starts_with(prefix)) continue;
      std::string who = keptName(l, c.Subject);
      who = who.empty() ? shortKey(c.Subject) : escapeWord(who);
      std::string reach = c.Reach().IsRoom() ? "the one event " + c.Room.Short()
                          : c.Scope.empty()  ? std::string(kWholeLedger)
                                             : escapePayload(AsBytes(c.Scope));
      out.push_back(whole + "\t" + c.ID.Short() + "…  opening: " + who + " may receive at " +
                    reach);
    }
    return out;
  }
  const bool hex = !word.empty() && word.size() < 64 &&
                   word.find_first_not_of("0123456789abcdefABCDEF") == word.npos;
  if (!hex || !s.current) return sentenceWords(words, word);
  std::string prefix = AsciiLower(word);
  const ledger::Ledger& led = s.current->book.led();
  std::vector<frame::ID> heads = led.Heads();
  for (const frame::ID& id : led.ActiveGrants(heads)) {
    if (std::string whole = id.String(); whole.starts_with(prefix)) out.push_back(whole);
  }
  for (const covenant::Covenant& c : viewOf(*s.current).covenants) {
    if (std::string whole = c.ID.String(); whole.starts_with(prefix)) out.push_back(whole);
  }
  // Hexadecimal letters may also begin a sentence word ("carry", "bring", "entrust").
  if (out.empty()) return sentenceWords(words, word);
  return out;
}

std::string shortKey(ByteView k) {
  if (k.size() > 3) return Hex(k.first(4)) + "…";
  return Hex(k);
}

std::int64_t usedBy(Disk& disk, const std::string& dir) {
  std::int64_t sum = 0;
  addUsed(disk, dir, sum);
  return sum;
}

}  // namespace vask::shell
