// The sentence grammar: one line of text becomes a request, the name of an operation and
// the words captured from the sentence's open slots. Stateless; reads nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vask::shell {

// The grammar's only error: the line is none of the sentences.
inline const Error errNotSentence = Error::Sentinel("not a sentence");

// One blank-separated word of the normalised line.
struct word {
  std::string_view raw;  // the word exactly as typed
  std::size_t beg = 0;   // offset of its first byte in the normalised line
  std::size_t end = 0;   // offset just past its last byte
};

// One parsed sentence. Fields a sentence does not fill stay empty.
struct request {
  std::string op;        // the operation: "open_new", "open", "write", "write_close", ...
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

}  // namespace vask::shell
