#include "shell/grammar.h"

#include <algorithm>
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

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: three rows of the table are enough.
  std::vector<std::size_t> two(b.size() + 1), one(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) one[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({one[j] + 1, cur[j - 1] + 1, one[j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], two[j - 2] + 1);
      }
    }
    two.swap(one);
    one.swap(cur);
  }
  return one[b.size()];
}

namespace {

// The sentences as words, for finding the one a slip meant: a word in braces is an open slot
// that takes one typed word.
constexpr std::string_view kNearSentences[] = {
    "open a new ledger named {name}",
    "open the ledger {name}",
    "write",
    "read {address}",
    "see the ledger",
    "see the ledgers",
    "see the grants",
    "bring {thing} to {address}",
    "bring the returned ledger",
    "entrust writing at {place} to {who}",
    "entrust reading {place} to {who}",
    "take back the grant {id}",
    "carry the ledger to {path}",
    "carry {address} to {path}",
    "carry the bundle for {who}",
    "reconcile",
    "go",
};

std::vector<std::string_view> blankWords(std::string_view t) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < t.size();) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < t.size() && t[j] != ' ' && t[j] != '\t') ++j;
    if (j > i) out.push_back(t.substr(i, j - i));
    i = j;
  }
  return out;
}

// How far a typed word may be from a fixed word and still be taken for it.
std::size_t slipsAllowed(std::string_view fixed) { return fixed.size() <= 3 ? 1 : 2; }

constexpr std::size_t kFar = 1000;

// The cheapest way to read the typed words as the pattern, and the sentence it gives, in half
// slips: a fixed word typed with slips costs 2 a slip, a fixed word left out 2, a slot left
// empty 1 (it is shown in braces; so a typed word goes to the fixed word it nearly is rather
// than to a slot), a typed word too many far too much. The first word decides the family, as
// it does for the grammar: it must be the pattern's first word, or nearly.
std::pair<std::size_t, std::string> nearness(const std::vector<std::string_view>& typed,
                                             std::string_view pattern) {
  const std::vector<std::string_view> pat = blankWords(pattern);
  const std::size_t m = pat.size(), n = typed.size();
  std::vector<std::vector<std::size_t>> cost(m + 1, std::vector<std::size_t>(n + 1, kFar));
  // How each cell was reached: 0 a match, 1 a pattern word left out, 2 a typed word dropped.
  std::vector<std::vector<int>> how(m + 1, std::vector<int>(n + 1, -1));
  if (m == 0 || n == 0 || pat[0].starts_with("{")) return {kFar, {}};
  const std::size_t first = editDistance(foldFrame(typed[0]), pat[0]);
  if (first > slipsAllowed(pat[0])) return {kFar, {}};
  cost[1][1] = 2 * first;
  how[1][1] = 0;
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      if (cost[i][j] >= kFar) continue;
      if (i < m && j < n) {
        std::size_t c = 0;
        if (!pat[i].starts_with("{")) {
          c = editDistance(foldFrame(typed[j]), pat[i]);
          c = c > slipsAllowed(pat[i]) ? kFar : 2 * c;
        }
        if (cost[i][j] + c < cost[i + 1][j + 1]) {
          cost[i + 1][j + 1] = cost[i][j] + c;
          how[i + 1][j + 1] = 0;
        }
      }
      const std::size_t left = pat[i < m ? i : 0].starts_with("{") ? 1 : 2;
      if (i < m && cost[i][j] + left < cost[i + 1][j]) {
        cost[i + 1][j] = cost[i][j] + left;
        how[i + 1][j] = 1;
      }
    }
  }
  if (cost[m][n] >= kFar) return {kFar, {}};
  std::vector<std::string> words;
  for (std::size_t i = m, j = n; i > 0 || j > 0;) {
    switch (how[i][j]) {
      case 0:
        words.push_back(pat[i - 1].starts_with("{") ? std::string(typed[j - 1])
                                                    : std::string(pat[i - 1]));
        --i;
        --j;
        break;
      case 1:
        words.emplace_back(pat[i - 1]);
        --i;
        break;
      default:
        --j;
        break;
    }
  }
  std::string out;
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return {cost[m][n], out};
}

}  // namespace

std::string didYouMean(std::string_view line) {
  std::string_view s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  const std::vector<std::string_view> typed = blankWords(s);
  if (typed.empty()) return {};
  // "write at {address}" without its colon: the colon is what was missing.
  if (typed.size() >= 3 && s.find(':') == std::string_view::npos &&
      editDistance(foldFrame(typed[0]), "write") <= 1 && foldFrame(typed[1]) == "at") {
    std::string_view rest =
        s.substr(static_cast<std::size_t>(typed[2].data() - s.data()) + typed[2].size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    return "write at " + std::string(typed[2]) + ": " +
           (rest.empty() ? std::string("{text}") : std::string(rest));
  }
  std::size_t best = kFar;
  std::string meant;
  for (std::string_view pattern : kNearSentences) {
    auto [c, sentence] = nearness(typed, pattern);
    // Near enough, and something of the pattern was typed as it is or nearly.
    if (c == 0 || c > 4 || c >= best) continue;
    best = c;
    meant = std::move(sentence);
  }
  return meant;
}

}  // namespace vask::shell
