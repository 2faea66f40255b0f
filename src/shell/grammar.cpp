#include "shell/grammar.h"

#include <vector>

namespace vask::shell {

namespace {

// Blanks separate words: the space and the horizontal tab, nothing else.
bool blank(char c) { return c == ' ' || c == '\t'; }

std::vector<word> words(std::string_view s) {
  std::vector<word> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t beg = i;
    while (i < s.size() && !blank(s[i])) ++i;
    out.push_back(word{s.substr(beg, i - beg), beg, i});
  }
  return out;
}

std::string_view trimBlanksRight(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Removes trailing line breaks, then surrounding blanks.
std::string_view normalise(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return trimBlanksRight(s);
}

}  // namespace

std::string foldFrame(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

bool is(const word& w, std::string_view fixed) { return foldFrame(w.raw) == foldFrame(fixed); }

Result<request> parse(std::string_view line) {
  std::string_view s = normalise(line);
  if (s.empty()) return Fail(errNotSentence);

  request r;
  r.sentence = std::string(line);

  // "write at {address}: {text}" is the only sentence whose first colon means something.
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    std::vector<word> head = words(s.substr(0, colon));
    if (head.size() == 3 && is(head[0], "write") && is(head[1], "at")) {
      std::string_view text = s.substr(colon + 1);
      if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
      r.op = Op::write;
      r.address = std::string(head[2].raw);
      r.text = std::string(text);
      return r;
    }
  }

  const std::vector<word> w = words(s);
  const std::size_t n = w.size();
  auto fixed = [&](std::size_t i, std::string_view f) { return is(w[i], f); };
  auto from = [&](std::size_t i) { return std::string(s.substr(w[i].beg)); };
  auto done = [&](Op op) -> Result<request> {
    r.op = op;
    return r;
  };

  if (n == 1 && fixed(0, "go")) return done(Op::close);
  if (n == 1 && fixed(0, "write")) return done(Op::write_close);
  if (n == 1 && fixed(0, "reconcile")) return done(Op::reconcile);

  // The first word decides the family; within it the patterns are tried in order.
  if (fixed(0, "open")) {
    if (n == 6 && fixed(1, "a") && fixed(2, "new") && fixed(3, "ledger") && fixed(4, "named")) {
      r.name = std::string(w[5].raw);
      return done(Op::open_new);
    }
    if (n == 4 && fixed(1, "the") && fixed(2, "ledger")) {
      r.name = std::string(w[3].raw);
      return done(Op::open);
    }
  } else if (fixed(0, "read")) {
    if (n == 2) {
      r.address = std::string(w[1].raw);
      return done(Op::read);
    }
  } else if (fixed(0, "see")) {
    if (n == 3 && fixed(1, "the")) {
      if (fixed(2, "ledger")) return done(Op::see_ledger);
      if (fixed(2, "ledgers")) return done(Op::see_ledgers);
      if (fixed(2, "grants")) return done(Op::see_grants);
    }
  } else if (fixed(0, "bring")) {
    if (n == 4 && fixed(1, "the") && fixed(2, "returned") && fixed(3, "ledger")) {
      return done(Op::reunite);
    }
    // The last "to" of the line separates the thing from the address.
    if (n >= 4 && fixed(n - 2, "to")) {
      r.address = std::string(w[n - 1].raw);
      r.path = std::string(trimBlanksRight(s.substr(w[1].beg, w[n - 2].beg - w[1].beg)));
      return done(Op::import);
    }
  } else if (fixed(0, "entrust")) {
    if (n == 6 && fixed(1, "writing") && fixed(2, "at") && fixed(4, "to")) {
      r.address = std::string(w[3].raw);
      r.who = std::string(w[5].raw);
      return done(Op::entrust_write);
    }
    if (n == 5 && fixed(1, "reading") && fixed(3, "to")) {
      r.address = std::string(w[2].raw);
      r.who = std::string(w[4].raw);
      return done(Op::entrust_read);
    }
  } else if (fixed(0, "take")) {
    if (n == 5 && fixed(1, "back") && fixed(2, "the") && fixed(3, "grant")) {
      r.id = std::string(w[4].raw);
      return done(Op::take_back);
    }
  } else if (fixed(0, "carry")) {
    if (n == 5 && fixed(1, "the") && fixed(2, "bundle") && fixed(3, "for")) {
      r.who = std::string(w[4].raw);
      return done(Op::carry_bundle);
    }
    if (n >= 5 && fixed(1, "the") && fixed(2, "ledger") && fixed(3, "to")) {
      r.path = from(4);
      return done(Op::carry_ledger);
    }
    if (n >= 4 && fixed(2, "to")) {
      r.address = std::string(w[1].raw);
      r.path = from(3);
      return done(Op::carry_address);
    }
  }
  return Fail(errNotSentence);
}

}  // namespace vask::shell
