// The cost of one keypress on the screen, on a ledger of N events (100,000 by default) against
// the same on a ledger of 10 events, measured in the same run:
//   typing    a character: decode, step, and the repaint (Frame at 120x40, written out);
//   sentence  Enter on "see the ledger": decode, step (the sentence runs), snapshot, repaint;
// and, apart, the sentence alone and the snapshot alone (taken after every sentence).
// The reader: opening it on a reply of 2,001 lines and a page move inside it, each with its
// paint, against the reply box's own paint of the same reply.
// The screen shows at most 40 events, so none of these may grow with the ledger; the first
// snapshot after the ledger changed reads the events added since (one here) and is shown apart.
// Also: the bytes one whole repaint writes at 120x40, beside the screen's 4,800 cells, with and
// without colour; the bytes written when a character is typed in the middle of the prompt
// (only the changed rows); and the peak resident memory.
//
//   bench_screen            N = 100000 (about half a minute to sign and load)
//   VASK_BENCH_SCREEN_EVENTS=20000 bench_screen
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "event/event.h"
#include "oracle/oracle.h"
#include "report.h"
#include "shell/open.h"
#include "shell/session.h"
#include "support.h"
#include "tui/keys.h"
#include "tui/layout.h"

namespace {

using namespace vask;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 120, kRows = 40;

using vask::bench::Die;
using vask::bench::Must;

// A session whose current ledger holds the genesis and n notes in a chain. The notes are added
// to the ledger in memory only: the keypress reads the ledger, never the carrier's objects.
struct Fixture {
  std::string dir;
  shell::session s;
  std::ostringstream notes;
  explicit Fixture(std::size_t n)
      : dir(bench::MakeTempFolder("vask-bench")),
        s(shell::newSession(BenchDisk(), dir, "", "", crypto::Secret(std::string_view("bench")))) {
    s.rounds = 1000;
    s.notes = &notes;
    auto l = Must(shell::initLedger(s, "home", "open a new ledger named home"), "make ledger");
    auto key = Must(l->book.signer(), "signer");
    frame::ID head = l->book.led().Genesis();
    for (std::size_t i = 0; i < n; ++i) {
      event::Signed sg = bench::Note(l->book.car().Anchor(), head, key.key, i);
      if (Must(l->book.led().Add(sg.Raw), "add") != ledger::State::accepted) Die("not accepted");
      head = sg.ID;
    }
    // A waiting draft, so that the snapshot previews it as well.
    Must(s.say("write at notes/draft: waiting"), "draft");
    (void)s.snapshot();  // the first snapshot walks the order once
  }
  ~Fixture() {
    (void)shell::closeAll(s);
    std::filesystem::remove_all(dir);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of one call, in microseconds, over rounds of reps calls.
double Time(int reps, const std::function<void()>& fn) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps);
  }
  return Median(rounds);
}

struct Figures {
  double typing, sentence, said, snapshot, firstSnapshot;
};

Figures Measure(Fixture& f, int sink) {
  Figures out{};
  tui::screenState state;
  tui::Snapshot snap = f.s.snapshot();
  tui::sayFunc say = [&f](const std::string& line) { return f.s.say(line); };
  // As the screen loop paints: the rows built anew, only the changed ones written.
  std::vector<std::string> shown = tui::Rows(kCols, kRows, tui::palette::rgb, state, snap);
  auto paint = [&](const tui::screenState& st) {
    std::vector<std::string> rows = tui::Rows(kCols, kRows, tui::palette::rgb, st, snap);
    std::string bytes = tui::Changes(shown, rows);
    if (!bytes.empty() && ::write(sink, bytes.data(), bytes.size()) < 0) Die("write");
  };
  out.typing = Time(200, [&] {
    tui::decoded k = tui::decode("a", false);
    tui::stepped st = tui::step(state, k.key, say);
    paint(st.state);
  });
  tui::screenState typed;
  typed.input = "see the ledger";
  out.sentence = Time(50, [&] {
    tui::decoded k = tui::decode("\r", false);
    tui::stepped st = tui::step(typed, k.key, say);
    if (!st.ran) Die("no sentence ran");
    snap = f.s.snapshot();
    paint(st.state);
  });
  out.said = Time(50, [&] { Must(f.s.say("see the ledger"), "see the ledger"); });
  out.snapshot = Time(50, [&] { snap = f.s.snapshot(); });
  // The first snapshot after the ledger changed: one more event is added, as a recorded
  // sentence would, and the snapshot that follows is timed.
  std::vector<double> first;
  for (int r = 0; r < 3; ++r) {
    auto l = f.s.current;
    auto key = Must(l->book.signer(), "signer");
    event::Event e;
    e.Carrier = l->book.car().Anchor();
    e.Parents = {l->book.led().Heads().front()};
    e.Address = "notes/more";
    e.Verb = "note";
    e.Payload = ToBytes("one more " + std::to_string(r));
    e.Attest = oracle::Observe(oracle::Default()).Attest;
    auto sg = Must(event::SignFresh(e, key.key), "sign");
    (void)Must(l->book.led().Add(sg.Raw), "add");
    auto t0 = Clock::now();
    snap = f.s.snapshot();
    first.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  out.firstSnapshot = Median(first);
  return out;
}

// One key at a time, each timed alone: the median and the 99th percentile, in microseconds.
struct Spread {
  double median = 0, p99 = 0;
};

// Keys as a person types them at the prompt, each decoded, stepped and painted as the loop
// does (only the changed rows written): "read notes" letter by letter, a Backspace, the letter
// again, then control-U, over and over; 2,000 keys, each timed on its own.
Spread KeySpread(Fixture& f, int sink) {
  tui::screenState state;
  state.columns = kCols;
  state.rows = kRows;
  tui::Snapshot snap = f.s.snapshot();
  tui::sayFunc say = [&f](const std::string& line) { return f.s.say(line); };
  std::vector<std::string> shown = tui::Rows(kCols, kRows, tui::palette::rgb, state, snap);
  std::string keys;
  for (char c : std::string_view("read notes")) keys += c;
  keys += "\x7f";
  keys += 's';
  keys += "\x15";
  std::vector<double> took;
  std::size_t at = 0;
  for (int i = 0; i < 2200; ++i) {
    const std::string_view b(&keys[at], 1);
    at = (at + 1) % keys.size();
    auto t0 = Clock::now();
    tui::decoded k = tui::decode(b, false);
    state = tui::step(std::move(state), k.key, say).state;
    std::vector<std::string> rows = tui::Rows(kCols, kRows, tui::palette::rgb, state, snap);
    std::string bytes = tui::Changes(shown, rows);
    if (!bytes.empty() && ::write(sink, bytes.data(), bytes.size()) < 0) Die("write");
    shown = std::move(rows);
    // The first keys warm the caches and are not counted.
    if (i >= 200)
      took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  return Spread{took[took.size() / 2], took[took.size() * 99 / 100]};
}

// The reader opened over the reply of "read notes" on the fixture's ledger: Enter on the empty
// prompt and the reader's first page painted, in microseconds (the median of 7), and the
// sentence itself apart; the number of the reply's lines in lines.
struct ReaderOpen {
  double sentence = 0, open = 0;
  std::size_t lines = 0;
};
ReaderOpen OpenReaderOnNotes(Fixture& f) {
  ReaderOpen out;
  tui::screenState st;
  st.columns = 120;
  st.rows = 32;
  st.replyRows = tui::replyRows(120, 32);
  auto t0 = Clock::now();
  tui::said r = Must(f.s.say("read notes"), "read notes");
  out.sentence = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  st.reply = tui::splitReply(r.reply);
  out.lines = st.reply.size();
  tui::sayFunc none = [](const std::string&) -> Result<tui::said> { return tui::said{}; };
  tui::Snapshot snap = f.s.snapshot();
  std::size_t bytes = 0;
  // The loop moves its state into each step; the copies are made before the clock starts.
  std::vector<double> took;
  for (int r = 0; r < 7; ++r) {
    tui::screenState s = st;
    auto t1 = Clock::now();
    s = tui::step(std::move(s), tui::key{tui::keyEnter, {}}, none).state;
    if (!s.reading) Die("the reader did not open");
    bytes += tui::Rows(120, 32, tui::palette::rgb, s, snap).size();
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t1).count());
  }
  if (bytes == 0) Die("nothing painted");
  out.open = Median(took);
  return out;
}

// The keys' spread on 2,000 and on the large ledger against 10 events, and the reader's open
// on the large ledger's notes.
void KeysAndReader(Fixture& small, Fixture& large, std::size_t big, int sink) {
  Spread s10 = KeySpread(small, sink);
  Spread s2k;
  {
    bench::PeakAbove mem;
    Fixture f(1999);
    s2k = KeySpread(f, sink);
    bench::Row("screen, a key's median (2,000 keys) / the same on 10 events", bench::Count(2000),
               s2k.median * 1e-6, s10.median * 1e-6, mem.KiB());
    bench::Row("screen, a key's 99th percentile / the same on 10 events", bench::Count(2000),
               s2k.p99 * 1e-6, s10.p99 * 1e-6, mem.KiB());
  }
  Spread sBig = KeySpread(large, sink);
  bench::Row("screen, a key's median (2,000 keys) / the same on 10 events", bench::Count(big),
             sBig.median * 1e-6, s10.median * 1e-6, 0);
  bench::Row("screen, a key's 99th percentile / the same on 10 events", bench::Count(big),
             sBig.p99 * 1e-6, s10.p99 * 1e-6, 0);
  std::printf("a key at the prompt, one at a time (us): %-10s %10s %10s %8s %8s\n", "events",
              "median", "99th", "x med", "x 99th");
  auto row = [&](std::size_t n, const Spread& m) {
    std::printf("                                         %-10zu %10.1f %10.1f %7.2fx %7.2fx\n", n,
                m.median, m.p99, m.median / s10.median, m.p99 / s10.p99);
  };
  row(10, s10);
  row(2000, s2k);
  row(big, sBig);
  ReaderOpen o = OpenReaderOnNotes(large);
  std::printf(
      "the reader over \"read notes\" on %zu notes (%zu lines) at 120x32: open and first page "
      "%.1f us; the sentence itself %.1f ms\n",
      big, o.lines, o.open, o.sentence / 1000.0);
}

long PeakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  std::size_t big = 100000;
  if (const char* e = std::getenv("VASK_BENCH_SCREEN_EVENTS"); e != nullptr && *e != '\0') {
    big = static_cast<std::size_t>(std::strtoull(e, nullptr, 10));
  }
  int sink = ::open("/dev/null", O_WRONLY);
  if (sink < 0) Die("open /dev/null");

  long before = PeakKiB();
  Fixture small(9);  // the genesis and 9 notes: 10 events
  Figures s = Measure(small, sink);
  // The summary rows: the same keypresses on ledgers of 1,000 and 10,000 events as well, so
  // that growth would show; each ledger's peak is the memory it adds to the process.
  std::vector<std::size_t> steps;
  for (std::size_t n : {std::size_t{1000}, std::size_t{10000}}) {
    if (n < big) steps.push_back(n);
  }
  for (std::size_t n : steps) {
    bench::PeakAbove mem;
    Fixture f(n - 1);
    Figures m = Measure(f, sink);
    long kib = mem.KiB();
    bench::Row("screen, typing a character / the same on 10 events", bench::Count(n),
               m.typing * 1e-6, s.typing * 1e-6, kib);
    bench::Row("screen, Enter on \"see the ledger\" / the same on 10 events", bench::Count(n),
               m.sentence * 1e-6, s.sentence * 1e-6, kib);
    bench::Row("screen, first snapshot after a change / the same on 10 events", bench::Count(n),
               m.firstSnapshot * 1e-6, s.firstSnapshot * 1e-6, kib);
  }
  bench::PeakAbove largeMem;
  auto t0 = Clock::now();
  Fixture large(big - 1);
  double build = std::chrono::duration<double>(Clock::now() - t0).count();
  long peak = PeakKiB();

  Figures l = Measure(large, sink);
  long largeKiB = largeMem.KiB();
  bench::Row("screen, typing a character / the same on 10 events", bench::Count(big),
             l.typing * 1e-6, s.typing * 1e-6, largeKiB);
  bench::Row("screen, Enter on \"see the ledger\" / the same on 10 events", bench::Count(big),
             l.sentence * 1e-6, s.sentence * 1e-6, largeKiB);
  bench::Row("screen, first snapshot after a change / the same on 10 events", bench::Count(big),
             l.firstSnapshot * 1e-6, s.firstSnapshot * 1e-6, largeKiB);
  std::printf("ledger of %zu events (built in %.1f s) against a ledger of 10 events\n", big, build);
  std::printf("  %-28s %10s %10s %8s\n", "one keypress", "10 (us)", "N (us)", "N / 10");
  auto row = [](const char* what, double a, double b) {
    std::printf("  %-28s %10.1f %10.1f %7.2fx\n", what, a, b, b / a);
  };
  row("typing a character", s.typing, l.typing);
  row("Enter on \"see the ledger\"", s.sentence, l.sentence);
  row("  the sentence alone", s.said, l.said);
  row("  the snapshot alone", s.snapshot, l.snapshot);
  row("first snapshot after a change", s.firstSnapshot, l.firstSnapshot);

  tui::Snapshot snap = large.s.snapshot();
  tui::screenState st;
  std::size_t colour = tui::Frame(kCols, kRows, true, st, snap).size();
  std::size_t plain = tui::Frame(kCols, kRows, false, st, snap).size();
  const double cells = kCols * kRows;
  std::printf(
      "bytes per repaint at %dx%d (%.0f cells): %zu with colour (%.2f per cell), %zu "
      "without (%.2f per cell)\n",
      kCols, kRows, cells, colour, colour / cells, plain, plain / cells);
  // A character typed in the middle of a long sentence: the bytes the loop writes (only the
  // rows that changed) against the whole repaint.
  tui::screenState editing;
  editing.input = "write at notes/today: the quick brown fox jumps over the lazy dog again";
  editing.cursor = 30;
  tui::sayFunc none = [](const std::string&) -> Result<tui::said> { return tui::said{}; };
  tui::screenState typedIn = tui::step(editing, tui::decode("x", false).key, none).state;
  for (tui::palette p : {tui::palette::rgb, tui::palette::none}) {
    std::size_t changed = tui::Changes(tui::Rows(kCols, kRows, p, editing, snap),
                                       tui::Rows(kCols, kRows, p, typedIn, snap))
                              .size();
    std::size_t whole = tui::Frame(kCols, kRows, p, typedIn, snap).size();
    std::printf(
        "a character typed in the middle of the prompt, %s: %zu bytes written, against "
        "%zu for the whole repaint (%.3f)\n",
        p == tui::palette::rgb ? "with colour" : "without colour", changed, whole,
        static_cast<double>(changed) / static_cast<double>(whole));
  }
  {
    // The reader on the reply of "read notes" on 2,000 long notes (2,001 lines) at 120x32:
    // opening it (Enter on the empty prompt, then its first page painted) and a page move
    // inside it (Space, then the page painted), against the reply box's own paint of the same
    // reply, all in this run.
    tui::screenState st;
    st.columns = 120;
    st.rows = 32;
    for (int i = 0; i < 2000; ++i) {
      st.reply.push_back(
          Sprintf("— notes/n%d (%08x): note %d holds nothing much, and it is long "
                  "enough that the reply box cuts it, so wrapping must show the "
                  "rest",
                  i, i * 2654435761u, i));
    }
    st.reply.push_back("2000 events at notes.");
    tui::Snapshot small;
    std::size_t bytes = 0;
    double box =
        Time(50, [&] { bytes += tui::Rows(120, 32, tui::palette::rgb, st, small).size(); });
    double open = Time(50, [&] {
      tui::screenState s = st;
      s = tui::step(std::move(s), tui::key{tui::keyEnter, {}}, none).state;
      if (!s.reading) Die("the reader did not open");
      bytes += tui::Rows(120, 32, tui::palette::rgb, s, small).size();
    });
    tui::screenState reading = tui::step(st, tui::key{tui::keyEnter, {}}, none).state;
    double page = Time(50, [&] {
      reading = tui::step(std::move(reading), tui::key{tui::keyRune, " "}, none).state;
      if (reading.reader.line > 1900) tui::toTop(reading.reader);
      bytes += tui::Rows(120, 32, tui::palette::rgb, reading, small).size();
    });
    // The open copies the state (the 2,001 reply lines) as the loop's step does; the copy alone:
    double copy = Time(50, [&] {
      tui::screenState s = st;
      bytes += s.reply.size();
    });
    std::printf(
        "the reader on 2,001 lines at 120x32 (us): reply box paint %.1f, open %.1f (%.2fx), "
        "a page move %.1f (%.2fx); the state's copy alone %.1f [%zu]\n",
        box, open, open / box, page, page / box, copy, bytes % 10);
  }
  KeysAndReader(small, large, big, sink);
  std::printf("peak resident memory: %ld KiB (%ld KiB before the ledgers were built)\n", peak,
              before);
  std::printf("memory the ledger of %zu events and its screen added: %.2f KiB per event\n", big,
              static_cast<double>(largeKiB) / static_cast<double>(big));
  ::close(sink);
  return 0;
}
