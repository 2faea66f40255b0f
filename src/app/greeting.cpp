/*
 * Writes the line surface's own text to a stream, the greeting naming the vault and the list of
 * known sentences, flushing each so it shows at once.
 */
#include "app/greeting.h"

#include <ostream>

#include "base/format.h"
#include "tui/sentences.h"

namespace vask::app {

void greet(std::ostream& w, std::string_view vault) {
  w << Sprintf("vask — your event ledger.  vault: %s\n", vault)
    << "\"?\" lists the sentences. \"go\" leaves.\n"
    << "\n";
  w.flush();
}

void showSentences(std::ostream& w) {
  w << "\nThe sentences I know:\n";
  // Each sentence takes two lines: what to say, indented two spaces, then what it does, indented
  // six.
  for (const tui::Sentence& s : tui::Sentences) w << Sprintf("  %s\n      %s\n", s.Say, s.Does);
  w << "\n\"?\" brings this list back.\n";
  w.flush();
}

}  // namespace vask::app
