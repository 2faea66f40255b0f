/*
 * Runs the full-screen loop over a session and shapes what each sentence shows there. runScreen
 * swaps in its own notes stream, a screen progress meter and word-form authority, with scoped
 * destructors that put all three back on any return. It fills the loop's hooks with the session's
 * sentences, snapshots, completions and whole views. It also wraps say to learn whether a sentence
 * quit. screenSay runs each sentence with a fresh notes buffer and appends whatever was written
 * there to the reply.
 */
#include "app/screen.h"

#include <unistd.h>

#include <iostream>
#include <memory>

#include "base/format.h"
#include "base/text.h"
#include "shell/screen.h"
#include "tui/editor.h"
#include "tui/layout.h"
#include "tui/loop.h"
#include "tui/progress.h"

namespace vask::app {

using namespace shell;

Status runScreen(session& s) {
  std::ostringstream notes;
  // The notes stream is local to this frame and the new meter's callback captures hooks by
  // reference, so both must be swapped back before either goes away.
  struct putBack {
    session& s;
    std::ostream* old;
    std::shared_ptr<tui::progress> meter;
    ~putBack() {
      s.notes = old;
      s.meter = meter;
    }
  } back{s, s.notes, s.meter};
  s.notes = &notes;

  std::string parting;
  tui::screenHooks hooks;
  hooks.say = screenSay(s, notes, &parting);
  hooks.snapshot = [&s] { return s.snapshot(); };
  hooks.complete = [&s](std::string_view before, std::string_view word) {
    return completions(s, before, word);
  };
  // 1 is the draft, 2 the authority, and any other number the chain.
  hooks.whole = [&s](int view) -> tui::wholeView {
    switch (view) {
      case 1:
        return wholeDraft(s);
      case 2:
        return wholeAuthority(s);
      default:
        return wholeChain(s);
    }
  };
  hooks.edit = [](const std::string& sentence) { return tui::editSentence(sentence); };
  // The welcome becomes the screen's first reply and is then emptied on the session.
  hooks.first = tui::splitReply(s.welcome);
  s.welcome.clear();
  // Long work paints its progress on the screen, under the running sentence.
  s.meter = std::make_shared<tui::progress>(
      [&hooks](std::string_view text) {
        // Progress text is dropped while the loop has no progress hook set.
        if (hooks.progress) hooks.progress(text);
      },
      tui::kMaxWidth);

  // On the screen, grants and their kin read as words.
  struct words {
    session& s;
    bool old;
    ~words() { s.authorityInWords = old; }
  } wordsBack{s, s.authorityInWords};
  s.authorityInWords = true;

  bool saidGo = false;
  auto say = hooks.say;
  // saidGo separates leaving by a quitting sentence from leaving by control-C, which the loop
  // reports as success too.
  hooks.say = [&](const std::string& line) -> Result<tui::said> {
    auto r = say(line);
    if (r && r->quit) saidGo = true;
    return r;
  };
  Status st = tui::Run(STDIN_FILENO, STDOUT_FILENO, hooks);
  // Control-C leaves as "go" does, and says the same of a draft left waiting.
  if (st && !saidGo && !s.drafted.empty()) {
    parting = Sprintf("(the waiting sentence was not recorded: %q)", s.draftLine);
  }
  if (st && !parting.empty()) {
    std::cerr << parting << '\n';
    std::cerr.flush();
  }
  return st;
}

tui::sayFunc screenSay(session& s, std::ostringstream& notes, std::string* parting) {
  return [&s, &notes, parting](const std::string& line) -> Result<tui::said> {
    // str("") empties the buffer and clear() resets any failure state, so one sentence's notes
    // never reach the next.
    notes.str("");
    notes.clear();
    auto r = s.say(line);
    if (!r) {
      // On the screen the shortened id need not be typed whole: Tab completes it.
      if (r.error().Text().starts_with("the id must be whole")) {
        return Fail(Error::Wrapped(
            r.error().Text() + " — type its first digits and Tab completes it", r.error()));
      }
      return r;
    }
    std::string remarks(TrimSpace(notes.str()));
    // The quitting sentence's remarks are also kept so runScreen can print them after the screen
    // is gone.
    if (r->quit && parting != nullptr) *parting = remarks;
    if (!remarks.empty()) {
      if (!r->reply.empty()) r->reply += '\n';
      r->reply += remarks;
    }
    return r;
  };
}

}  // namespace vask::app
