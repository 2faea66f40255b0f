/*
 * Checks the screen views built from a Snapshot: the ledger, sentence, standing and authority
 * bodies, the header with its tally, and the tab line. Snapshots come from the fixture's Ledger
 * and NoLedger and are edited field by field per case. Plains reduces lines to text for
 * whole-screen comparisons, while span-level checks pin the role and bold flag of chosen pieces.
 * Each body takes a height and must return exactly that many lines, cutting or padding as needed.
 */
#include "tui/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/fixture.h"

namespace vask::tui {
namespace {

using testing::Ledger;
using testing::NoLedger;
using testing::Plains;

// The text every body shows when no ledger is open; the braces appear literally.
std::vector<std::string> NoLedgerText() {
  return {"NO LEDGER IS OPEN",
          "",
          "Say open the ledger {name} to open one that exists,",
          "or open a new ledger named {name} to make one.",
          "",
          "\"/\" lists every sentence. Nothing is recorded until you say so."};
}

TEST(Views, NoLedgerEverywhere) {
  Snapshot snap = NoLedger();
  // At height 8 the six lines are padded with blank lines; at 2 only the first two remain.
  for (auto body : {ledgerBody, sentenceBody, narrowSentenceBody, authorityBody}) {
    EXPECT_EQ(Plains(body(snap, 6)), NoLedgerText());
    EXPECT_EQ(body(snap, 8).size(), 8u);
    EXPECT_EQ(body(snap, 2).size(), 2u);
  }
  auto head = Plains(header(snap, screenState{}, 80));
  ASSERT_EQ(head.size(), 5u);
  EXPECT_NE(head[1].find("◇ VASK  PERSONAL EVENT LEDGER  ·  no ledger open"), std::string::npos);
  EXPECT_NE(head[2].find("vault /home/ana/Vask"), std::string::npos);
  auto standing = Plains(standingBody(snap, 5));
  EXPECT_EQ(standing, (std::vector<std::string>{"YOU ARE STANDING AT", "VAULT      /home/ana/Vask",
                                                "LEDGER     none open", "", ""}));
  EXPECT_EQ(noLedger(6)[0], strong("NO LEDGER IS OPEN", roleWaiting));
  EXPECT_EQ(noLedger(6)[3].spans[1], sb("open a new ledger named {name}", roleLineage));
}

TEST(Views, StandingLine) {
  Snapshot snap = Ledger();
  snap.Heads = 1;
  // One head reads "the only head". With more, the count is shown in lineage bold and the ledger
  // name in accent bold.
  EXPECT_EQ(ledgerBody(snap, 10)[1].plain(), "I am standing at b7e41d09, the only head of diary.");
  snap.Heads = 2;
  line l = ledgerBody(snap, 10)[1];
  EXPECT_EQ(l.plain(), "I am standing at b7e41d09, one of 2 heads of diary.");
  EXPECT_EQ(l.spans[3], sb("one of 2 heads", roleLineage));
  EXPECT_EQ(l.spans[5], sb("diary", roleAccent));
}

TEST(Views, LedgerRowsFollowTheHeight) {
  Snapshot snap = Ledger();
  snap.Draft.reset();
  snap.Events.clear();
  // Forty events exceed any height tried, and removing the draft keeps the waiting line out of row
  // 2.
  for (int i = 0; i < 40; ++i) {
    snap.Events.push_back(
        testing::Event(std::string("e").append(std::to_string(i)), "note", "a/b", "x", "p"));
  }
  struct Case {
    int h;
    int events;
    bool clocks, verification;
  } cases[] = {
      {15, 3, true, true},
      {14, 3, true, false},
      {30, 8, true, true},
  };
  for (const Case& c : cases) {
    auto got = Plains(ledgerBody(snap, c.h));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.h)) << c.h;
    int shown = 0;
    for (const auto& l : got) shown += l.rfind("● ACCEPTED", 0) == 0;
    EXPECT_EQ(shown, c.events) << c.h;
    // Events start at row 3 and take three rows each, with a blank row after the last and two
    // notes if room remains. At h=15, events fill rows 3–11, row 12 is blank and both notes fit in
    // 13–14. At h=14 only the clocks note fits, and at h=30 eight events end at row 26.
    std::size_t after = 3 + 3 * static_cast<std::size_t>(c.events);
    if (after < got.size()) {
      EXPECT_EQ(got[after], "") << c.h;
    }
    bool clocks = false, verification = false;
    for (const auto& l : got) {
      clocks |= l == "No clock orders this list; parentage does.";
      verification |= l == "Verification checks the event, not the truth of its payload.";
    }
    EXPECT_EQ(clocks, c.clocks) << c.h;
    EXPECT_EQ(verification, c.verification) << c.h;
  }
  // Where fewer than three events would show in three lines, each takes one line.
  struct Short {
    int h, events;
  } shorts[] = {{11, 8}, {8, 5}, {4, 1}};
  // At h=11 the three-row layout would show just two events (rows 3–8, a blank, one note). So each
  // event takes one row instead, and eight fit in rows 3–10.
  for (const Short& c : shorts) {
    auto got = Plains(ledgerBody(snap, c.h));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.h)) << c.h;
    int shown = 0;
    for (const auto& l : got) shown += l.rfind("● e", 0) == 0;
    EXPECT_EQ(shown, c.events) << c.h;
    EXPECT_EQ(got[3], "● e0  note at a/b  “x”") << c.h;
  }
}

TEST(Views, EventRows) {
  Snapshot snap = Ledger();
  snap.Draft.reset();
  snap.Events = {testing::Event("3f9a0c12", "vask.genesis", "vask", "genesis of diary", ""),
                 testing::Event("b7e41d09", "note", "n", "x\ny", "3f9a0c12", "5c2e8a71")};
  // An unknown verdict is upper-cased and drawn muted.
  snap.Events[1].Verdict = "weird";
  auto body = ledgerBody(snap, 20);
  EXPECT_EQ(body[3],
            (line{{sb("● ACCEPTED", roleSettled), s("  ", rolePlain), sb("3f9a0c12", roleLineage),
                   s("  vask.genesis at ", rolePlain), sb("vask", roleAccent)}}));
  EXPECT_EQ(body[4], text("  “genesis of diary”"));
  // The first event, with an empty parent and no author given, is credited to the ledger's own
  // owner and marked genesis. The second shows its author and its parent.
  EXPECT_EQ(body[5], (line{{s("  by ", roleMuted), sb("the ledger's own owner", roleAuthority),
                            s("  ·  genesis", roleLineage)}}));
  EXPECT_EQ(body[6].spans[0], sb("● WEIRD", roleMuted));
  EXPECT_EQ(body[7].plain(), "  “x\\ny”");  // the payload stays on its line
  EXPECT_EQ(body[8], (line{{s("  by ", roleMuted), sb("5c2e8a71", roleAuthority),
                            s("  ·  after ", roleMuted), sb("3f9a0c12", roleLineage)}}));
}

TEST(Views, WaitingLineInLedger) {
  Snapshot snap = Ledger();
  auto body = Plains(ledgerBody(snap, 20));
  // The fixture's snapshot holds a draft, so the waiting line takes row 2 and pushes the first
  // event to row 4.
  EXPECT_EQ(body[2], "▸ a sentence is waiting in working state — write records it");
  EXPECT_EQ(body[3], "");
  EXPECT_EQ(body[4].rfind("● ACCEPTED  b7e41d09", 0), 0u);
}

TEST(Views, VerdictRole) {
  EXPECT_EQ(verdictRole("pending"), roleWaiting);
  EXPECT_EQ(verdictRole("accepted"), roleSettled);
  EXPECT_EQ(verdictRole("rejected"), roleCaution);
  // Matching is exact and case-sensitive; anything else, including empty, is muted.
  EXPECT_EQ(verdictRole("Accepted"), roleMuted);
  EXPECT_EQ(verdictRole(""), roleMuted);
}

TEST(Views, Field) {
  EXPECT_EQ(field("VAULT", "/v", roleAccent),
            (line{{s("VAULT      ", roleMuted), sb("/v", roleAccent)}}));
  // Labels are padded to 11 cells; a label of 10 or more cells still gets one space before the
  // value.
  EXPECT_EQ(field("0123456789", "x", rolePlain).plain(), "0123456789 x");
  EXPECT_EQ(field("01234567890", "x", rolePlain).plain(), "01234567890 x");
  EXPECT_EQ(field("0123456789012", "x", rolePlain).plain(), "0123456789012 x");
}

TEST(Views, Standing) {
  Snapshot snap = Ledger();
  auto got = Plains(standingBody(snap, 14));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "YOU ARE STANDING AT", "VAULT      /home/ana/Vask", "LEDGER     diary",
                     "ANCHOR     3f9a0c12", "HEAD       b7e41d09", "CUSTODY    warm",
                     "ROOM       1.2M of 500M", "", "VERIFICATION SAYS", "● the stored bytes match",
                     "● every signature checks", "● the ancestry is complete",
                     "● the presented authority held", "NOT THIS: payload truth"}));
  // Room is drawn in the authority role, and in caution once Over is set, followed by a warning
  // line.
  EXPECT_EQ(standingBody(snap, 14)[6].spans[1].role, roleAuthority);

  snap.Over = true;
  auto over = standingBody(snap, 14);
  EXPECT_EQ(over[6].spans[1], sb("1.2M of 500M", roleCaution));
  EXPECT_EQ(over[7], strong("PAST THE RESERVATION", roleCaution));

  snap.Reserved.clear();
  snap.Verified = false;
  // With no reservation the ROOM line goes, and an unverified session replaces the verification
  // list.
  auto plain = Plains(standingBody(snap, 9));
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "YOU ARE STANDING AT", "VAULT      /home/ana/Vask", "LEDGER     diary",
                       "ANCHOR     3f9a0c12", "HEAD       b7e41d09", "CUSTODY    warm", "",
                       "NOT VERIFIED", "this session has not checked this ledger"}));
}

TEST(Views, HeaderTallyByWidth) {
  Snapshot snap = Ledger();
  snap.Accepted = snap.Pending = snap.Rejected = 0;
  snap.Heads = 1;
  // A draft waiting takes the place of "0 pending".
  EXPECT_EQ(tally(snap).spans[2], sb("1 draft waiting", roleWaiting));
  EXPECT_EQ(shortTally(snap).spans[2], sb("1 draft", roleWaiting));
  snap.Pending = 2;
  EXPECT_EQ(tally(snap).spans[2], sb("2 pending events", roleWaiting));
  snap.Pending = 0;
  snap.Draft.reset();
  auto narrowHead = header(snap, screenState{}, 74);
  ASSERT_EQ(narrowHead.size(), 5u);
  // The inner width is the width less four border cells. The full tally is 71 cells, so it fits at
  // 75 (75 − 4 = 71). At 74 the 39-cell short tally is used, padded with 70 − 39 = 31 spaces.
  EXPECT_EQ(narrowHead[2].plain(),
            "│ 0 accepted  ·  0 pending  ·  0 rejected" + std::string(70 - 39, ' ') + " │");
  auto wideHead = Plains(header(snap, screenState{}, 75));
  EXPECT_EQ(wideHead[2],
            "│ 0 accepted events  ·  0 pending events  ·  0 rejected events  ·  1 head │");
  for (const line& l : header(snap, screenState{}, 75)) EXPECT_EQ(l.width(), 75);
  EXPECT_EQ(tally(snap).spans[6], sb("1 head", roleLineage));
  EXPECT_EQ(shortTally(snap).spans[4], sb("0 rejected", roleCaution));
}

TEST(Views, HeaderCutsItsFirstLine) {
  Snapshot snap = Ledger();
  auto head = header(snap, screenState{}, 60);
  line first = head[1];
  EXPECT_EQ(first.width(), 60);
  std::string text = first.plain();
  // At 60 cells the first line is cut with an ellipsis but keeps its closing border.
  EXPECT_NE(text.find("ledger diary  ·  anch… │"), std::string::npos) << text;
  EXPECT_EQ(
      Plains(head)[0], "╭─ VASK " + std::string() + [] {
        std::string d;
        for (int i = 0; i < 51; ++i) d += "─";
        return d;
      }() + "╮");
}

TEST(Views, Tabs) {
  screenState st;
  // The active view gets "▸ " in accent; the others get two spaces in muted, with five-space gaps
  // between.
  EXPECT_EQ(tabs(st), (line{{sb("▸ 1 ledger", roleAccent), s("     ", rolePlain),
                             sb("  2 sentence", roleMuted), s("     ", rolePlain),
                             sb("  3 authority", roleMuted)}}));
  st.view = 2;
  EXPECT_EQ(tabs(st).plain(), "  1 ledger       2 sentence     ▸ 3 authority");
  st.finding = true;
  // In finding mode no tab is marked.
  EXPECT_EQ(tabs(st).plain(), "  1 ledger       2 sentence       3 authority");
  st.finding = false;
  st.view = 5;  // the layouts clamp the view; the tabs alone mark nothing
  EXPECT_EQ(tabs(st).plain(), "  1 ledger       2 sentence       3 authority");
}

TEST(Views, SentenceBodies) {
  Snapshot snap = Ledger();
  auto full = Plains(sentenceBody(snap, 14));
  EXPECT_EQ(full,
            (std::vector<std::string>{
                "A SENTENCE IS WAITING", "“write at notes/tomorrow: buy bread”", "",
                "ADDRESS    notes/tomorrow", "VERB       note", "AUTHORITY  the ledger's own owner",
                "PARENT     b7e41d09", "PAYLOAD    9 bytes", "", "NOT RECORDED",
                "Nothing has crossed into the ledger.", "write crosses the recording boundary.",
                "There is no undo past it.", ""}));
  // The narrow body drops the quoted sentence and the verb and shortens the warning to fit nine
  // rows.
  auto narrowBody = Plains(narrowSentenceBody(snap, 9));
  EXPECT_EQ(
      narrowBody,
      (std::vector<std::string>{
          "A SENTENCE IS WAITING", "ADDRESS    notes/tomorrow", "AUTHORITY  the ledger's own owner",
          "PARENT     b7e41d09", "PAYLOAD    9 bytes", "", "NOT RECORDED",
          "Nothing has crossed into the ledger.", "write records it; there is no undo."}));
  snap.Draft->PayloadBytes = 1;
  // The payload size uses the singular for exactly one byte.
  EXPECT_EQ(sentenceBody(snap, 8)[7].plain(), "PAYLOAD    1 byte");

  snap.Draft.reset();
  std::vector<std::string> none = {"NO SENTENCE IS WAITING", "",
                                   "Begin with write at {address}: {text}.",
                                   "It enters working state first; nothing is recorded there."};
  EXPECT_EQ(Plains(sentenceBody(snap, 4)), none);
  EXPECT_EQ(Plains(narrowSentenceBody(snap, 4)), none);
  EXPECT_EQ(sentenceBody(snap, 4)[2].spans[1], sb("write at {address}: {text}", roleWaiting));
}

TEST(Views, Authority) {
  Snapshot snap = Ledger();
  // Keys appear as eight characters and an ellipsis; a covenant with nothing sent says so in the
  // waiting role.
  auto got = Plains(authorityBody(snap, 10));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "WRITING", "● 9d8c7b6a…  may note at notes", "  grant 5c2e8a71", "",
                     "DISCLOSURE", "● 0a1b2c3d…  may receive at (the whole ledger)",
                     "  covenant 77aa1100  ·  nothing has been sent", "", "FROM HERE ON",
                     "Taking authority back closes the future; it does not erase the past."}));
  EXPECT_EQ(authorityBody(snap, 10)[6].spans[2], s("  ·  nothing has been sent", roleWaiting));
  snap.Grants.clear();
  snap.Covenants.clear();
  auto empty = Plains(authorityBody(snap, 8));
  EXPECT_EQ(empty, (std::vector<std::string>{
                       "WRITING", "Nothing is entrusted.", "", "DISCLOSURE",
                       "Nothing is opened to anyone.", "", "FROM HERE ON",
                       "Taking authority back closes the future; it does not erase the past."}));
  EXPECT_EQ(authorityBody(snap, 3).size(), 3u);
}

TEST(Views, ControlsInRecordsAreEscaped) {
  Snapshot snap = Ledger();
  snap.LedgerName = "evil\x1b[2J";
  snap.Events[0].Address = "a\rb";
  auto body = ledgerBody(snap, 9);
  for (const line& l : body) {
    for (const span& sp : l.spans) {
      // Every byte of every span must be at least 0x20. UTF-8 bytes of runes like "●" are above
      // 0x7F and pass.
      for (char c : sp.text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << sp.text;
    }
  }
  // The ledger name's escape byte appears as the four characters \x1b.
  EXPECT_EQ(body[1].spans[5].text, "evil\\x1b[2J");
}

}  // namespace
}  // namespace vask::tui
