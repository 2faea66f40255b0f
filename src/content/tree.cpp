/*
 * Validates, encodes and decodes tree documents: JSON lists of path, hash and size entries that
 * describe a set of files. EncodeTree sorts and checks the entries, then writes the canonical JSON
 * by hand. DecodeTree streams the JSON through treeReader, keeping at most kMaxTreeEntries
 * entries, and then applies to what it kept the same path, order and folder checks, parsing each
 * hash from hex. ValidTreePath and noFileIsAFolder are the shared rules both directions enforce.
 */
#include "content/tree.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "canon/canon.h"
#include "content/content.h"

namespace vask::content {

// A path must be non-empty, at most kMaxTreePath bytes, UTF-8, relative, and built from
// "/"-separated segments that are none of empty, "." or "..". For example, "a//b" fails on its
// empty middle segment.
Status ValidTreePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxTreePath) {
    return Fail(Wrap("%w: tree path length", errBadDescriptor));
  }
  if (!ValidUTF8(path)) return Fail(Wrap("%w: tree path is not valid UTF-8", errBadDescriptor));
  if (path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return Fail(Wrap("%w: tree path must be relative with \"/\" (%q)", errBadDescriptor, path));
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // When no slash is left, slash is npos and substr takes the rest of the path as the last
    // segment.
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A trailing "/" leaves an empty last segment, so "a/" is refused here.
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(Wrap("%w: tree path segment %q", errBadDescriptor, seg));
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

namespace {

// A path that is also a folder of another path ("a" beside "a/b", or "a/b" beside "a/b/c"):
// such a tree can never be carried out, since one name cannot be a file and a folder.
// Ordered with "/" below every other byte, a path that is a folder of others is followed at
// once by one of them, so one pass over neighbours finds every such pair.
Status noFileIsAFolder(const std::vector<TreeEntry>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const TreeEntry& e : entries) paths.push_back(e.Path);
  // This maps '/' to 0 and every other byte to its unsigned value plus one. Plain byte order puts
  // "a.b" between "a" and "a/b", since '.' < '/'; this ranking gives "a", "a/b", "a.b", which
  // makes the pair adjacent.
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  std::sort(paths.begin(), paths.end(), [&rank](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&rank](char x, char y) { return rank(x) < rank(y); });
  });
  for (std::size_t i = 1; i < paths.size(); ++i) {
    std::string_view folder = paths[i - 1];
    std::string_view inside = paths[i];
    // Equal paths are not flagged here, because inside must be longer than folder. Duplicates are
    // refused elsewhere.
    if (inside.size() > folder.size() && inside.starts_with(folder) &&
        inside[folder.size()] == '/') {
      return Fail(Wrap("%w: tree path %q is a file and also the folder of %q", errBadDescriptor,
                       folder, inside));
    }
  }
  return {};
}

}  // namespace

Result<Bytes> EncodeTree(std::vector<TreeEntry> entries) {
  if (entries.size() > kMaxTreeEntries) {
    return Fail(
        Wrap("%w: %d entries, limit %d", errBadDescriptor, entries.size(), kMaxTreeEntries));
  }
  // This sorts in plain byte order, the order DecodeTree demands, and makes duplicate paths
  // adjacent for the check below.
  std::sort(entries.begin(), entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.Path < b.Path; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    VASK_CHECK(ValidTreePath(entries[i].Path));
    if (i > 0 && entries[i].Path == entries[i - 1].Path) {
      return Fail(Wrap("%w: duplicate tree path %q", errBadDescriptor, entries[i].Path));
    }
    // HashHex is filled from Hash, so whatever HashHex held before is ignored.
    entries[i].HashHex = entries[i].Hash.String();
  }
  VASK_CHECK(noFileIsAFolder(entries));
  // The canonical form of {"vask_tree":1,"entries":[...]} written directly: keys in byte
  // order ("entries" before "vask_tree"; "hash", "path", "size" in each entry).
  std::string out = "{\"entries\":";
  // An empty tree is written as "entries":null, which the reader takes as an empty list.
  if (entries.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"hash\":";
      VASK_CHECK(canon::AppendString(out, entries[i].HashHex));
      out += ",\"path\":";
      VASK_CHECK(canon::AppendString(out, entries[i].Path));
      out += ",\"size\":";
      out += std::to_string(entries[i].Size);
      out += '}';
    }
    out += ']';
  }
  out += ",\"vask_tree\":1}";
  // The limit is checked only after the document is fully built, since its length depends on each
  // escaped string.
  if (out.size() > kMaxTreeBytes) {
    return Fail(Wrap("%w: tree document of %d bytes, limit %d", errBadDescriptor, out.size(),
                     kMaxTreeBytes));
  }
  return ToBytes(out);
}

namespace {

// Reads a tree document as a stream of JSON events into a Tree, so that memory follows the
// entries kept rather than the document's nesting. Keys it does not know are skipped with
// whatever value they hold; a repeated key keeps the last value.
class treeReader {
 public:
  using json = nlohmann::json;

  Tree tree;
  // Entries past kMaxTreeEntries are counted but not stored, so DecodeTree can refuse an oversized
  // list without holding it in memory.
  std::size_t count = 0;  // entries read, beyond the ones kept as well
  std::string problem;    // the reading failure, when one stopped the reader

  bool null() { return scalar(kind::null, 0, 0, nullptr); }
  bool boolean(bool) { return scalar(kind::other, 0, 0, nullptr); }
  bool number_integer(json::number_integer_t v) { return scalar(kind::integer, v, 0, nullptr); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(kind::unsigned_, 0, v, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return scalar(kind::other, 0, 0, nullptr);
  }
  bool string(json::string_t& s) { return scalar(kind::string, 0, 0, &s); }
  bool binary(json::binary_t&) { return scalar(kind::other, 0, 0, nullptr); }

  bool start_object(std::size_t) {
    // Inside a skipped value, every opening raises skip_ and every closing lowers it, until the
    // skipped value ends.
    if (skip_ > 0) return ++skip_, true;
    switch (at_) {
      case place::top:
        at_ = place::document;
        return true;
      case place::entries:
        startEntry();
        at_ = place::entry;
        return true;
      default:
        return startComposite("an object");
    }
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    // Closing an entry returns to the entries list. Closing any other object that is not skipped
    // is the document itself ending.
    at_ = at_ == place::entry ? place::entries : place::done;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    // A repeated "entries" key starts over, so only the last list is kept.
    if (at_ == place::document && field_ == "entries") {
      tree.Entries.clear();
      count = 0;
      at_ = place::entries;
      return true;
    }
    if (at_ == place::top) return fail("cannot read an array as a tree");
    if (at_ == place::entries) return fail("cannot read an array as a tree entry");
    return startComposite("an array");
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    // Only the entries list can reach here unskipped: every other array either fails or is
    // skipped.
    at_ = place::document;
    return true;
  }
  bool key(json::string_t& k) {
    if (skip_ > 0) return true;
    field_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Only the first error message is kept, and returning false stops the parse.
    if (problem.empty()) problem = e.what();
    return false;
  }

 private:
  enum class place { top, document, entries, entry, done };
  enum class kind { null, integer, unsigned_, string, other };

  bool fail(std::string text) {
    problem = std::move(text);
    return false;
  }

  void startEntry() {
    ++count;
    if (count <= kMaxTreeEntries) tree.Entries.emplace_back();
  }
  // This is null for uncounted entries, so their fields are still parsed and type-checked but
  // dropped.
  TreeEntry* entry() { return count <= kMaxTreeEntries ? &tree.Entries.back() : nullptr; }

  // An object or array where a known field wants a scalar is a type error; under an unknown
  // key it is skipped whole.
  bool startComposite(const char* what) {
    // A composite under "vask_tree", or an object where "entries" should be a list, falls through
    // to the failure below.
    if (at_ == place::document && field_ != "vask_tree" && field_ != "entries") {
      return ++skip_, true;
    }
    if (at_ == place::entry && field_ != "path" && field_ != "size" && field_ != "hash") {
      return ++skip_, true;
    }
    return fail(Sprintf("cannot read %s as %q", what, field_));
  }

  bool scalar(kind k, std::int64_t i, std::uint64_t u, json::string_t* s) {
    if (skip_ > 0) return true;
    switch (at_) {
      case place::top:
        // A bare null document leaves the tree as constructed, and DecodeTree's version check then
        // judges it.
        if (k == kind::null) {
          at_ = place::done;
          return true;
        }
        return fail("cannot read this value as a tree");
      case place::document:
        if (field_ == "vask_tree") {
          if (k == kind::null) return true;
          if (k == kind::integer) return tree.Version = i, true;
          // nlohmann reports non-negative integers as unsigned, so this is the usual path for 1.
          // Values above INT64_MAX cannot fit in Version.
          if (k == kind::unsigned_ && u <= INT64_MAX) {
            return tree.Version = static_cast<std::int64_t>(u), true;
          }
          return fail("\"vask_tree\" must be an integer");
        }
        if (field_ == "entries") {
          if (k == kind::null) {
            tree.Entries.clear();
            count = 0;
            return true;
          }
          return fail("\"entries\" must be a list");
        }
        return true;
      case place::entries:
        // A null inside the list counts as an entry with empty fields, which ValidTreePath later
        // refuses.
        if (k == kind::null) {
          startEntry();
          return true;
        }
        return fail("cannot read this value as a tree entry");
      case place::entry: {
        TreeEntry* e = entry();
        if (field_ == "path" || field_ == "hash") {
          // A null path or hash leaves the field as it was, so a missing value shows up later as a
          // failed check.
          if (k == kind::null) return true;
          if (k != kind::string) return fail(Sprintf("%q must be text", field_));
          if (e != nullptr) (field_ == "path" ? e->Path : e->HashHex) = std::move(*s);
          return true;
        }
        if (field_ == "size") {
          if (k == kind::null) return true;
          // Negative integers and floats are refused, since only unsigned values reach the
          // assignment.
          if (k != kind::unsigned_) return fail("\"size\" must be a whole number of bytes");
          if (e != nullptr) e->Size = u;
          return true;
        }
        // Scalars under unknown keys inside an entry are ignored.
        return true;
      }
      case place::done:
        return true;
    }
    return true;
  }

  place at_ = place::top;
  std::string field_;
  std::size_t skip_ = 0;  // depth inside a value that is skipped
};

}  // namespace

Result<Tree> DecodeTree(ByteView doc) {
  // The size is refused before any parsing, so an oversized document costs no parsing work.
  if (doc.size() > kMaxTreeBytes) {
    return Fail(Wrap("%w: tree document of %d bytes, limit %d", errBadDescriptor, doc.size(),
                     kMaxTreeBytes));
  }
  treeReader r;
  bool ok = false;
  try {
    // sax_parse returns false when a handler returns false or on a syntax error. The reader's
    // problem text, when set, explains which.
    ok = nlohmann::json::sax_parse(doc.begin(), doc.end(), &r);
  } catch (const std::exception& e) {
    // The handler's own message, if one was set, takes precedence over the exception's.
    if (r.problem.empty()) r.problem = e.what();
  }
  if (!ok) {
    if (r.problem.empty()) r.problem = "cannot read the tree";
    return Fail(Wrap("%w: %v", errBadDescriptor, Error::New(r.problem)));
  }
  Tree t = std::move(r.tree);
  // The version is checked only after the whole parse, so the last "vask_tree" value decides it.
  if (t.Version != 1) return Fail(Wrap("%w: unknown tree version %d", errBadDescriptor, t.Version));
  // count includes entries that were dropped, so a list one over the limit is refused here.
  if (r.count > kMaxTreeEntries) return Fail(Wrap("%w: too many entries", errBadDescriptor));
  for (std::size_t i = 0; i < t.Entries.size(); ++i) {
    TreeEntry& e = t.Entries[i];
    VASK_CHECK(ValidTreePath(e.Path));
    // Strictly increasing paths mean plain byte order with no duplicates, exactly as EncodeTree
    // writes them.
    if (i > 0 && !(t.Entries[i - 1].Path < e.Path)) {
      return Fail(Wrap("%w: tree entries not sorted and unique", errBadDescriptor));
    }
    auto id = frame::ParseID(e.HashHex);
    if (!id) return Fail(Wrap("%w: entry hash: %v", errBadDescriptor, id.error()));
    e.Hash = *id;
  }
  VASK_CHECK(noFileIsAFolder(t.Entries));
  return t;
}

}  // namespace vask::content
