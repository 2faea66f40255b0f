// The sentence grammar: one line of text becomes a request, the name of an operation and
// the words captured from the sentence's open slots. Stateless; reads nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vask::shell {

// The grammar's only error: the line is none of the sentences.
inline const Error errNotSentence = Error::Sentinel("not a sentence");

// The eighteen operations a sentence can name. Their names are the table opNames, in this order.
enum class Op : std::uint8_t {
  open_new,
  open,
  write,
  write_close,
  read,
  see_ledger,
  see_ledgers,
  see_grants,
  import,
  reunite,
  entrust_write,
  entrust_read,
  take_back,
  carry_ledger,
  carry_address,
  carry_bundle,
  reconcile,
  close,
};

// The one table of operation names: what parse gives, what dispatch routes on, what the fuzz
// target checks, and how an operation is printed.
struct opName {
  Op op;
  std::string_view name;
};
inline constexpr opName opNames[] = {
    {Op::open_new, "open_new"},
    {Op::open, "open"},
    {Op::write, "write"},
    {Op::write_close, "write_close"},
    {Op::read, "read"},
    {Op::see_ledger, "see_ledger"},
    {Op::see_ledgers, "see_ledgers"},
    {Op::see_grants, "see_grants"},
    {Op::import, "import"},
    {Op::reunite, "reunite"},
    {Op::entrust_write, "entrust_write"},
    {Op::entrust_read, "entrust_read"},
    {Op::take_back, "take_back"},
    {Op::carry_ledger, "carry_ledger"},
    {Op::carry_address, "carry_address"},
    {Op::carry_bundle, "carry_bundle"},
    {Op::reconcile, "reconcile"},
    {Op::close, "close"},
};
inline constexpr std::size_t opCount = std::size(opNames);
static_assert(opCount == 18 && static_cast<std::size_t>(Op::close) + 1 == opCount);
static_assert(
    [] {
      for (std::size_t i = 0; i < opCount; ++i) {
        if (opNames[i].op != static_cast<Op>(i)) return false;
      }
      return true;
    }(),
    "opNames lists every operation once, in the order of Op");

// The operation's name ("write_close"); empty for a value that is no operation.
constexpr std::string_view nameOf(Op op) {
  auto i = static_cast<std::size_t>(op);
  return i < opCount ? opNames[i].name : std::string_view();
}

// One blank-separated word of the normalised line.
struct word {
  std::string_view raw;  // the word exactly as typed
  std::size_t beg = 0;   // offset of its first byte in the normalised line
  std::size_t end = 0;   // offset just past its last byte
};

// One parsed sentence. Fields a sentence does not fill stay empty.
struct request {
  Op op = Op::close;     // the operation (an empty request asks for "close", which writes nothing)
  std::string name;      // {name}
  std::string address;   // {address}, and {place} of the entrust sentences
  std::string text;      // {text} of "write at"
  std::string path;      // {thing} of "bring", {path} of the carry sentences
  std::string who;       // {who}
  std::string id;        // {id}
  std::string sentence;  // the line exactly as given, before any trimming

  bool operator==(const request&) const = default;
};

// The request of one line, or errNotSentence.
Result<request> parse(std::string_view line);

// True when the word equals the fixed word, ASCII letters compared without case.
bool is(const word& w, std::string_view fixed);

// A copy with A-Z lowered; every other byte, multi-byte characters included, unchanged.
std::string foldFrame(std::string_view s);

// How many single-character edits (an insertion, a deletion, a change, or two neighbours
// swapped) turn a into b, bytes compared as they are.
std::size_t editDistance(std::string_view a, std::string_view b);

// For a line that is no sentence, the sentence it most likely meant, with the words typed in
// its open slots ("raed notes" gives "read notes", "see ledger" gives "see the ledger",
// "write at notes/x" gives "write at notes/x: {text}"); empty when none is near.
std::string didYouMean(std::string_view line);

}  // namespace vask::shell
