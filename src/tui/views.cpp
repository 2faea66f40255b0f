/*
 * Turns a Snapshot and the key loop's state into lines for the screen's boxes: the framed header
 * with its tabs and tally, a body for each of the three views, and the standing panel. Each body
 * builds its lines top down and ends in fit, so it returns exactly h lines and cuts from the
 * bottom when space runs short. With no ledger open, all three view bodies show the same notice.
 * Nothing is kept between calls.
 */
#include "tui/views.h"

#include <algorithm>
#include <string>

#include "base/format.h"

namespace vask::tui {

namespace {

constexpr std::string_view kDot = "  ·  ";

// Only ASCII letters are raised; every other byte, UTF-8 included, passes through unchanged.
std::string upper(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string decimal(long long v) { return Sprintf("%d", v); }

}  // namespace

// While a draft waits and no event is pending, the pending count makes way for the draft: a
// waiting sentence is what the person is about, and "0 pending" would say nothing waits.
bool draftInstead(const Snapshot& snap) { return snap.Draft.has_value() && snap.Pending == 0; }

// The long form, with nouns and the head count, used from 75 cells wide. shortTally drops the
// nouns and the heads.
line tally(const Snapshot& snap) {
  return line{{sb(countOf(snap.Accepted, "accepted event"), roleSettled), s(kDot, roleMuted),
               draftInstead(snap) ? sb("1 draft waiting", roleWaiting)
                                  : sb(countOf(snap.Pending, "pending event"), roleWaiting),
               s(kDot, roleMuted), sb(countOf(snap.Rejected, "rejected event"), roleCaution),
               s(kDot, roleMuted), sb(countOf(snap.Heads, "head"), roleLineage)}};
}

line shortTally(const Snapshot& snap) {
  return line{{sb(decimal(snap.Accepted) + " accepted", roleSettled), s(kDot, roleMuted),
               draftInstead(snap) ? sb("1 draft", roleWaiting)
                                  : sb(decimal(snap.Pending) + " pending", roleWaiting),
               s(kDot, roleMuted), sb(decimal(snap.Rejected) + " rejected", roleCaution)}};
}

// Three tabs, numbered from 1 and named from kTabNames, five spaces apart. Unmarked labels lead
// with two spaces so each keeps its place when the marker moves. No tab is marked while finding.
line tabs(const screenState& state) {
  line out;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) out.spans.push_back(s("     ", rolePlain));
    std::string label = Sprintf("%d %s", i + 1, kTabNames[i]);
    if (i == state.view && !state.finding) {
      out.spans.push_back(sb("▸ " + label, roleAccent));
    } else {
      out.spans.push_back(sb("  " + label, roleMuted));
    }
  }
  return out;
}

// Three body lines inside a frame make five rows of width w. With no ledger open, the second line
// names the vault instead of giving the tally.
std::vector<line> header(const Snapshot& snap, const screenState& state, int w) {
  bool open = !snap.LedgerName.empty();
  line first{{sb("◇ VASK", roleAccent), s("  PERSONAL EVENT LEDGER", rolePlain)}};
  line second;
  if (open) {
    first = std::move(first).with({s("  ·  ledger ", roleMuted), sb(snap.LedgerName, roleAccent),
                                   s("  ·  anchor ", roleMuted), sb(snap.Anchor, roleLineage),
                                   s("  ·  custody ", roleMuted), sb(snap.Custody, roleAuthority)});
    second = w >= 75 ? tally(snap) : shortTally(snap);
  } else {
    first = std::move(first).with({s(kDot, roleMuted), s("no ledger open", roleWaiting)});
    second = line{{s("vault ", roleMuted), sb(snap.Vault, roleAccent)}};
  }
  return frame("VASK", roleAccent, {first, second, tabs(state)}, w);
}

// Labels are padded to 11 cells with at least one space, so "AUTHORITY" (9 cells) gets 2. Values
// therefore line up for any label of up to 10 cells.
line field(std::string_view label, std::string_view value, Role role) {
  int gap = std::max(11 - width(label), 1);
  return line{{s(std::string(label) + repeat(" ", gap), roleMuted), sb(value, role)}};
}

// Any verdict other than these three words is muted.
Role verdictRole(std::string_view verdict) {
  if (verdict == "pending") return roleWaiting;
  if (verdict == "accepted") return roleSettled;
  if (verdict == "rejected") return roleCaution;
  return roleMuted;
}

// Six lines; when h is below 6, fit keeps only the first h.
std::vector<line> noLedger(int h) {
  return fit(
      {
          strong("NO LEDGER IS OPEN", roleWaiting),
          text(""),
          line{{s("Say ", rolePlain), sb("open the ledger {name}", roleAccent),
                s(" to open one that exists,", rolePlain)}},
          line{{s("or ", rolePlain), sb("open a new ledger named {name}", roleLineage),
                s(" to make one.", rolePlain)}},
          text(""),
          tint("\"/\" lists every sentence. Nothing is recorded until you say so.", roleMuted),
      },
      h);
}

std::vector<line> ledgerBody(const Snapshot& snap, int h) {
  if (snap.LedgerName.empty()) return noLedger(h);
  std::vector<line> out;
  out.push_back(strong("THE CHAIN, IN CAUSAL ORDER", roleAccent));
  std::string place =
      snap.Heads == 1 ? std::string("the only head") : "one of " + countOf(snap.Heads, "head");
  out.push_back(line{{s("I am standing at ", rolePlain), sb(snap.Head, roleLineage),
                      s(", ", rolePlain), sb(place, roleLineage), s(" of ", rolePlain),
                      sb(snap.LedgerName, roleAccent), s(".", rolePlain)}});
  if (snap.Draft) {
    out.push_back(
        line{{sb("▸ a sentence is waiting", roleWaiting), s(" in working state — ", roleMuted),
              sb("write", roleCaution), s(" records it", roleMuted)}});
  }
  out.push_back(text(""));
  // Two rows are held back from the event block, for the blank line and the first note that follow
  // it.
  const std::size_t room = static_cast<std::size_t>(std::max(h - 2, 0));
  // When fewer than three events would show in three lines each, every event takes one line,
  // and the box shows as many as it has rows for.
  const std::size_t threes = room > out.size() ? (room - out.size()) / 3 : 0;
  // Take h = 12 with no draft: three lines come first, room is 10 and threes is (10 − 3) / 3 = 2.
  // So with three or more events each takes one line, and 9 of them fill the box. With h = 20,
  // threes is 5 and events take three lines each. Five fit, reaching 18 rows, then a blank and the
  // parentage note fill rows 19 and 20.
  if (threes < 3 && threes < snap.Events.size()) {
    const std::size_t rows = static_cast<std::size_t>(std::max(h, 0));
    for (const EventItem& e : snap.Events) {
      // The one-line form fills every row up to h and adds none of the closing notes.
      if (out.size() >= rows) break;
      out.push_back(line{{sb("● ", verdictRole(e.Verdict)), sb(e.ID, roleLineage),
                          s("  " + e.Verb + " at ", rolePlain), sb(e.Address, roleAccent),
                          s("  “" + e.Payload + "”", rolePlain)}});
    }
    return fit(std::move(out), h);
  }
  for (const EventItem& e : snap.Events) {
    // Events are added only whole; a three-line event is never shown in part.
    if (out.size() + 3 > room) break;
    out.push_back(line{{sb("● " + upper(e.Verdict), verdictRole(e.Verdict)), s("  ", rolePlain),
                        sb(e.ID, roleLineage), s("  " + e.Verb + " at ", rolePlain),
                        sb(e.Address, roleAccent)}});
    out.push_back(text("  “" + e.Payload + "”"));
    line by{{s("  by ", roleMuted), sb(e.Authority, roleAuthority)}};
    if (!e.Parent.empty()) {
      by = std::move(by).with({s("  ·  after ", roleMuted), sb(e.Parent, roleLineage)});
    } else {
      by = std::move(by).with({s("  ·  genesis", roleLineage)});
    }
    out.push_back(std::move(by));
  }
  const std::size_t hh = static_cast<std::size_t>(std::max(h, 0));
  // Each closing line is added only while rows remain, so in a short box the notes drop off from
  // the end.
  if (out.size() < hh) out.push_back(text(""));
  if (out.size() < hh) {
    out.push_back(line{{s("No clock orders this list; ", roleMuted),
                        sb("parentage does", roleLineage), s(".", roleMuted)}});
  }
  if (out.size() < hh) {
    out.push_back(line{{s("Verification checks the event, ", roleMuted),
                        sb("not the truth of its payload", roleCaution), s(".", roleMuted)}});
  }
  return fit(std::move(out), h);
}

// The draft form has 14 lines and the empty form 4. Both go through fit, so a short box loses its
// closing warnings first.
std::vector<line> sentenceBody(const Snapshot& snap, int h) {
  if (snap.LedgerName.empty()) return noLedger(h);
  if (snap.Draft) {
    const tui::Draft& d = *snap.Draft;
    return fit(
        {
            strong("A SENTENCE IS WAITING", roleWaiting),
            text("“" + d.Sentence + "”"),
            text(""),
            field("ADDRESS", d.Address, roleAccent),
            field("VERB", d.Verb, rolePlain),
            field("AUTHORITY", d.Authority, roleAuthority),
            field("PARENT", d.Parent, roleLineage),
            field("PAYLOAD", countOf(d.PayloadBytes, "byte"), rolePlain),
            text(""),
            strong("NOT RECORDED", roleWaiting),
            text("Nothing has crossed into the ledger."),
            line{{sb("write", roleCaution), s(" crosses the recording boundary.", rolePlain)}},
            line{
                {s("There is ", rolePlain), sb("no undo", roleCaution), s(" past it.", rolePlain)}},
        },
        h);
  }
  return fit(
      {
          strong("NO SENTENCE IS WAITING", roleSettled),
          text(""),
          line{{s("Begin with ", rolePlain), sb("write at {address}: {text}", roleWaiting),
                s(".", rolePlain)}},
          text("It enters working state first; nothing is recorded there."),
      },
      h);
}

// A 10-line draft form. It leaves out the quoted sentence, VERB and the first blank line, and
// joins the last two warnings into one line. Without a ledger or a draft, it returns what
// sentenceBody returns.
std::vector<line> narrowSentenceBody(const Snapshot& snap, int h) {
  if (snap.LedgerName.empty() || !snap.Draft) return sentenceBody(snap, h);
  const tui::Draft& d = *snap.Draft;
  return fit(
      {
          strong("A SENTENCE IS WAITING", roleWaiting),
          field("ADDRESS", d.Address, roleAccent),
          field("AUTHORITY", d.Authority, roleAuthority),
          field("PARENT", d.Parent, roleLineage),
          field("PAYLOAD", countOf(d.PayloadBytes, "byte"), rolePlain),
          text(""),
          strong("NOT RECORDED", roleWaiting),
          text("Nothing has crossed into the ledger."),
          line{{sb("write", roleCaution), s(" records it; there is ", rolePlain),
                sb("no undo", roleCaution), s(".", rolePlain)}},
      },
      h);
}

// Each grant and covenant takes two lines, and an empty list takes one placeholder line. Since fit
// cuts from the bottom, many entries push the FROM HERE ON lines out first.
std::vector<line> authorityBody(const Snapshot& snap, int h) {
  if (snap.LedgerName.empty()) return noLedger(h);
  std::vector<line> out;
  out.push_back(strong("WRITING", roleAuthority));
  if (snap.Grants.empty()) out.push_back(text("Nothing is entrusted."));
  for (const AuthorityItem& g : snap.Grants) {
    out.push_back(line{{sb("● " + g.Subject, roleAuthority), s("  " + g.Detail + " at ", rolePlain),
                        sb(g.Scope, roleAccent)}});
    out.push_back(line{{s("  grant ", roleMuted), sb(g.ID, roleLineage)}});
  }
  out.push_back(text(""));
  out.push_back(strong("DISCLOSURE", roleAuthority));
  if (snap.Covenants.empty()) out.push_back(text("Nothing is opened to anyone."));
  for (const AuthorityItem& c : snap.Covenants) {
    out.push_back(line{{sb("● " + c.Subject, roleAuthority), s("  " + c.Detail + " at ", rolePlain),
                        sb(c.Scope, roleAccent)}});
    out.push_back(line{{s("  covenant ", roleMuted), sb(c.ID, roleLineage),
                        s("  ·  nothing has been sent", roleWaiting)}});
  }
  out.push_back(text(""));
  out.push_back(strong("FROM HERE ON", roleCaution));
  out.push_back(text("Taking authority back closes the future; it does not erase the past."));
  return fit(std::move(out), h);
}

std::vector<line> standingBody(const Snapshot& snap, int h) {
  std::vector<line> out;
  out.push_back(strong("YOU ARE STANDING AT", roleAccent));
  out.push_back(field("VAULT", snap.Vault, roleAccent));
  if (snap.LedgerName.empty()) {
    // Without a ledger there is nothing to measure or verify: the panel ends here.
    out.push_back(field("LEDGER", "none open", roleWaiting));
    return fit(std::move(out), h);
  }
  out.push_back(field("LEDGER", snap.LedgerName, roleAccent));
  out.push_back(field("ANCHOR", snap.Anchor, roleLineage));
  out.push_back(field("HEAD", snap.Head, roleLineage));
  out.push_back(field("CUSTODY", snap.Custody, roleAuthority));
  // ROOM shows only when Reserved is set. Over turns it to the caution role and adds a warning
  // line beneath it.
  if (!snap.Reserved.empty()) {
    out.push_back(
        field("ROOM", snap.Used + " of " + snap.Reserved, snap.Over ? roleCaution : roleAuthority));
    if (snap.Over) out.push_back(strong("PAST THE RESERVATION", roleCaution));
  }
  out.push_back(text(""));
  // The five verification lines show only when Verified is set; otherwise two lines say the ledger
  // is unchecked.
  if (snap.Verified) {
    out.push_back(strong("VERIFICATION SAYS", roleSettled));
    out.push_back(line{{sb("● ", roleSettled), s("the stored bytes match", rolePlain)}});
    out.push_back(line{{sb("● ", roleSettled), s("every signature checks", rolePlain)}});
    out.push_back(line{{sb("● ", roleLineage), s("the ancestry is complete", rolePlain)}});
    out.push_back(line{{sb("● ", roleAuthority), s("the presented authority held", rolePlain)}});
    out.push_back(line{{sb("NOT THIS: ", roleCaution), s("payload truth", rolePlain)}});
  } else {
    out.push_back(strong("NOT VERIFIED", roleCaution));
    out.push_back(text("this session has not checked this ledger"));
  }
  return fit(std::move(out), h);
}

}  // namespace vask::tui
