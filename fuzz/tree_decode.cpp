// Decodes arbitrary bytes as a tree document. A tree that decodes holds only valid, sorted,
// unique paths, none of them also a folder of another; encoding it gives the canonical
// document, which decodes to the same entries.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "canon/canon.h"
#include "content/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto t = vask::content::DecodeTree(in);
  if (!t) return 0;
  for (std::size_t i = 0; i < t->Entries.size(); ++i) {
    if (!vask::content::ValidTreePath(t->Entries[i].Path)) std::abort();
    if (i > 0 && !(t->Entries[i - 1].Path < t->Entries[i].Path)) std::abort();
  }
  std::set<std::string> paths;
  for (const auto& e : t->Entries) paths.insert(e.Path);
  for (const auto& e : t->Entries) {
    for (std::size_t slash = e.Path.find('/'); slash != std::string::npos;
         slash = e.Path.find('/', slash + 1)) {
      if (paths.contains(e.Path.substr(0, slash))) std::abort();
    }
  }
  auto doc = vask::content::EncodeTree(t->Entries);
  if (!doc) std::abort();
  auto canonical = vask::canon::Canon(*doc);
  if (!canonical || *canonical != *doc) std::abort();
  auto back = vask::content::DecodeTree(*doc);
  if (!back || back->Entries.size() != t->Entries.size()) std::abort();
  for (std::size_t i = 0; i < t->Entries.size(); ++i) {
    const auto& a = t->Entries[i];
    const auto& b = back->Entries[i];
    if (a.Path != b.Path || a.Size != b.Size || a.Hash != b.Hash) std::abort();
  }
  return 0;
}
