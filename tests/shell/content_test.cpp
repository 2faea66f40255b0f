// Bringing files and folders into the content library, describing brought content and
// carrying it out, over real carriers and a real library in a temporary folder.
#include "shell/content/content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "content/content.h"
#include "content/tree.h"
#include "crypto/hash.h"
#include "event/event.h"
#include "library/blobs.h"
#include "library/bring.h"
#include "shell/content/library.h"
#include "shell/grammar.h"
#include "shell/ops.h"
#include "shell/payload.h"
#include "shell/say.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Hex SHA-256 of a string; the tests build blob paths and tree entries from it.
std::string sha(std::string_view s) { return Hex(crypto::Sha256(AsBytes(s))); }
// An ID whose bytes are the SHA-256 of s, the same Hash a descriptor of those bytes carries, so a
// test can address a blob of known content without bringing it.
frame::ID idOf(std::string_view s) {
  frame::ID id;
  id.b = crypto::Sha256(AsBytes(s));
  return id;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes any missing parent folders, then writes the file over whatever is there; the damage tests
// rely on that overwrite.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every file and folder below a folder and the bytes of each file, by relative path; links
// are listed as links.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // Links are checked before folders, so a link to a folder is recorded as a link; the default
    // recursive_directory_iterator does not follow directory links.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      // A trailing slash marks folders, so an empty folder still shows and cannot clash with a
      // file of the same name.
      out[rel + "/"] = "";
    } else if (!it->is_regular_file()) {
      // Special files such as FIFOs are only marked, since reading a FIFO would block.
      out[rel] = "(special)";
    } else {
      out[rel] = slurp(it->path());
    }
  }
  return out;
}

// A vault with one ledger "home", a library beside it, cheap carriers and notes kept.
struct Library {
  // The library sits beside the vault rather than inside its ledgers, so contentRoot accepts it;
  // the vault folder is made in the body, after the session is built but before the first ledger
  // is opened.
  Library() : s(support::TestSession(t.path + "/vault", "pw", notes, "", t.path + "/lib")) {
    fs::create_directory(t.path + "/vault");
    EXPECT_TRUE(say("open a new ledger named home").starts_with("a new ledger is open"));
  }
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  // Where this ledger's blobs live: the library's vask folder, then the carrier anchor in hex.
  std::string root() const {
    return t.path + "/lib/vask/" + s.current->book.car().Anchor().String();
  }
  // The descriptor recorded by the event a "brought it" reply names.
  content::Descriptor recorded(const std::string& reply) {
    // Takes the 64-digit event ID at the end of the reply, fetches that event and decodes its
    // payload as a content descriptor.
    std::smatch m;
    std::regex re("wrote it\\. ([0-9a-f]{64})$");
    EXPECT_TRUE(std::regex_search(reply, m, re)) << reply;
    auto id = frame::ParseID(m[1].str());
    const event::Signed* e = s.current->book.led().Get(*id);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(e->Event.Verb, "content.put");
    auto d = content::Decode(e->Event.Payload);
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  // Records a "content.put" event with the descriptor, signed by the ledger's own key.
  frame::ID record(const std::string& address, ByteView payload) {
    // Bypasses bring, so a test can record payloads bring would never make: junk bytes, a hostile
    // media type, a tree whose paths climb out.
    auto l = s.current;
    auto sg = l->book.signer();
    event::Event e;
    e.Carrier = l->book.car().Anchor();
    e.Parents = l->book.branchHead();
    e.Address = address;
    e.Verb = "content.put";
    e.Payload = Bytes(payload.begin(), payload.end());
    auto signed_ = event::SignFresh(e, sg->key);
    EXPECT_TRUE(signed_.has_value());
    EXPECT_TRUE(l->book.commit(*signed_).has_value());
    return signed_->ID;
  }
  TempDir t;
  std::ostringstream notes;
  session s;
};

const std::string kUntouched = ". The source is untouched.";

TEST(Bring, AFileItsBlobAndItsWay) {
  Library v;
  std::string src = v.t.file("Report.MD", "# report\n");
  std::string reply = v.say("bring " + src + " to docs");
  ASSERT_TRUE(reply.starts_with("brought it, checked it, wrote it. ")) << reply;
  content::Descriptor d = v.recorded(reply);
  EXPECT_EQ(d.MediaType, "text/markdown");
  EXPECT_EQ(d.Size, 9u);
  EXPECT_EQ(d.Hash.String(), sha("# report\n"));
  // A blob's path is the root, a folder of the hash's first two hex digits, the other 62 digits as
  // the name, and an extension from the media type (.md here).
  std::string blob =
      v.root() + "/" + sha("# report\n").substr(0, 2) + "/" + sha("# report\n").substr(2) + ".md";
  EXPECT_EQ(slurp(blob), "# report\n");
  struct stat st;
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  // Blobs are readable and writable only by their owner, and their folders are open only to the
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(blob).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Brought again: one blob, two events, and no temporary file left anywhere.
  ASSERT_TRUE(v.say("bring " + src + " to docs").starts_with("brought it, checked it"));
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(v.t.path + "/lib")) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  // Bringing the same bytes again records a second event but writes no second blob, so the library
  // holds exactly this one file.
  EXPECT_EQ(files, std::vector<std::string>{blob});
  const auto order = v.s.current->book.led().Order();
  // Index 0 of the order is an event from before the two brings, so the brings sit at 1 and 2.
  EXPECT_EQ(v.say("read docs"), "— docs (" + order[1].Short() +
                                    "): # report\n  (checked)\n— docs (" + order[2].Short() +
                                    "): # report\n  (checked)\n2 events at docs.");
}

TEST(Bring, MediaTypes) {
  struct Case {
    std::string path, media;
  } cases[] = {
      {"a.md", "text/markdown"},
      {"a.MD", "text/markdown"},
      {"x/notes.txt", "text/plain"},
      {"d.json", "application/json"},
      {"a.tar.gz", "application/octet-stream"},
      {"folder.md/README", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"a.md.bak", "application/octet-stream"},
  };
  // Only the final extension counts and its case is ignored. a.tar.gz and a.md.bak fall back to
  // octet-stream, and a folder named like a markdown file does not make the file inside it one.
  for (const Case& c : cases) EXPECT_EQ(library::mediaTypeOf(c.path), c.media) << c.path;
}

TEST(Bring, AFolderIsATreeInCanonicalJSON) {
  Library v;
  std::string dir = v.t.path + "/photos";
  // The tree covers a plain file, an empty file, a name with a quote that must be escaped, a
  // nested file and empty folders; the expected document below has no entries for the empty
  // folders.
  put(dir + "/b", "bee");
  put(dir + "/a.txt", "");
  put(dir + "/a/c\"q", "inner\n");
  put(dir + "/a/deep/d", std::string(3000, 'd'));
  fs::create_directories(dir + "/empty/too");
  std::string reply = v.say("bring " + dir + " to photos");
  ASSERT_TRUE(reply.starts_with("brought it, checked it, wrote it.")) << reply;
  content::Descriptor d = v.recorded(reply);
  EXPECT_EQ(d.MediaType, "application/vnd.vask.tree+json");

  // Written out by hand: entries sorted by path bytes ("a.txt" < "a/..." since "." < "/").
  auto entry = [](std::string path, std::string content) {
    // Only the double quote is escaped here, since no other name in this tree needs escaping.
    std::string quoted = std::regex_replace(path, std::regex("\""), "\\\"");
    return "{\"hash\":\"" + sha(content) + "\",\"path\":\"" + quoted +
           "\",\"size\":" + std::to_string(content.size()) + "}";
  };
  // Each object's keys come in byte order (hash, path, size; entries, vask_tree), and the tree's
  // own descriptor hashes and sizes exactly these bytes.
  std::string want = "{\"entries\":[" + entry("a.txt", "") + "," + entry("a/c\"q", "inner\n") +
                     "," + entry("a/deep/d", std::string(3000, 'd')) + "," + entry("b", "bee") +
                     "],\"vask_tree\":1}";
  std::string blob = content::BlobPath(v.root(), d);
  EXPECT_TRUE(blob.ends_with(".json"));
  EXPECT_EQ(slurp(blob), want);
  EXPECT_EQ(d.Hash.String(), sha(want));
  EXPECT_EQ(d.Size, want.size());
  // Each file is a blob of its own, as "application/octet-stream".
  EXPECT_EQ(slurp(v.root() + "/" + sha("bee").substr(0, 2) + "/" + sha("bee").substr(2) +
                  ".octet-stream"),
            "bee");
  // Four files: the empty folders add no entries.
  EXPECT_TRUE(v.say("read photos").find("a tree of 4 files; checked") != std::string::npos);
}

TEST(Bring, RefusalsRecordNothingAndTouchNothing) {
  Library v;
  std::string base = v.t.path + "/src";
  put(base + "/file", "f");
  ::symlink("file", (base + "/link").c_str());
  put(base + "/linked/a", "a");
  put(base + "/linked/in/z", "z");
  ::symlink("../../file", (base + "/linked/in/y").c_str());
  put(base + "/fifo/a", "a");
  ::mkfifo((base + "/fifo/q").c_str(), 0600);
  ::mkfifo((base + "/alone").c_str(), 0600);
  // A folder holding only empty folders counts as empty.
  fs::create_directories(base + "/hollow/x/y");
  fs::create_directories(base + "/hollow/z");
  put(base + "/bad/ok", "o");
  // A backslash in a name is refused, since tree paths separate with "/" alone.
  put(base + "/bad/back\\slash", "b");
  // The sources are snapshotted so the test can show afterwards that no refusal moved, followed or
  // changed anything in them.
  const auto before = snapshot(base);
  const std::size_t events = v.s.current->book.led().Len();

  struct Case {
    std::string thing, reason;
  } cases[] = {
      {"/missing", "there is no such thing"},
      {"/link", "it is a symbolic link, and it would make the tree's identity a lie"},
      {"/alone", "it is neither a file nor a folder"},
      {"/linked", "a symbolic link at in/y; a tree must mean one thing"},
      {"/fifo", "a special file at q; a tree takes only files"},
      {"/hollow", "the folder is empty; there is nothing to bring"},
      {"/bad",
       "content: bad descriptor: tree path must be relative with \"/\" (\"back\\\\slash\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.say("bring " + base + c.thing + " to x"),
              "brought it but did not write it — " + c.reason + kUntouched);
  }
  // No refused bring records an event.
  EXPECT_EQ(v.s.current->book.led().Len(), events);
  EXPECT_EQ(snapshot(base), before);
  // No temporary file stays in the library.
  for (const auto& e : fs::recursive_directory_iterator(v.t.path + "/lib")) {
    // No file with the .vask-tmp- prefix may remain in the library after the refusals.
    EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
  }
}

TEST(Bring, NamesFromTheDiskAreShownEscaped) {
  Library v;
  std::string base = v.t.path + "/src";
  put(base + "/ok", "o");
  ::symlink("ok", (base + "/\x1b[2Jx").c_str());
  // The link's name holds a terminal control byte; the reply must show it as the escaped text
  // \x1b, never the raw byte.
  EXPECT_EQ(v.say("bring " + base + " to x"),
            "brought it but did not write it — a symbolic link at \\x1b[2Jx; a tree must mean "
            "one thing" +
                kUntouched);
}

TEST(Bring, ADamagedBlobIsReportedNeverReplaced) {
  Library v;
  std::string src = v.t.file("n.txt", "the real text");
  std::string blob = v.root() + "/" + sha("the real text").substr(0, 2) + "/" +
                     sha("the real text").substr(2) + ".txt";
  struct Case {
    std::string damage;
    std::string reason;
  } cases[] = {
      {"the real texT",
       "I wrote it and read it back and it did not match: content: bad descriptor: hash " +
           sha("the real texT").substr(0, 8) + ", want " + sha("the real text").substr(0, 8)},
      {"short",
       "I wrote it and read it back and it did not match: content: bad descriptor: "
       "size 5, want 13"},
  };
  // The blob is first given wrong bytes of the right length, then bytes of a shorter length. Bring
  // reads it back and reports the hash or size mismatch, and the damaged file stays as it was.
  for (const Case& c : cases) {
    put(blob, c.damage);
    EXPECT_EQ(v.say("bring " + src + " to x"),
              "brought it but did not write it — " + c.reason + kUntouched);
    EXPECT_EQ(slurp(blob), c.damage);
  }
}

TEST(Bring, TheLibraryMustStandApart) {
  TempDir t;
  fs::create_directories(t.path + "/vault/ledgers");
  // A vask.json makes this folder a carrier for contentRoot's check.
  put(t.path + "/carrier/vask.json", "{}");
  struct Case {
    std::string library, error;  // error empty: accepted
  } cases[] = {
      {"", "you have named no library; say where it is with --library"},
      {t.path + "/vault/ledgers", "the library does not sit inside the ledgers"},
      {t.path + "/vault/ledgers/", "the library does not sit inside the ledgers"},
      {t.path + "/vault/ledgers/home/lib", "the library does not sit inside the ledgers"},
      {t.path + "/vault/./ledgers/../ledgers/x", "the library does not sit inside the ledgers"},
      {t.path + "/link-to-ledgers", "the library does not sit inside the ledgers"},
      {t.path + "/carrier", "the library does not sit inside a carrier"},
      {t.path + "/carrier/sub/lib", "the library does not sit inside a carrier"},
      {t.path + "/vault/ledgers2", ""},
      {t.path + "/vault/lib", ""},
  };
  // The link to the ledgers folder exists before the loop, so the link case is judged through it;
  // a library reached through dot segments or a trailing slash is refused just the same.
  fs::create_directory_symlink(t.path + "/vault/ledgers", t.path + "/link-to-ledgers");
  frame::ID anchor;
  // The anchor only has to differ between libraries; an accepted root must end in vask and this
  // anchor's hex.
  anchor.b[0] = 7;
  for (const Case& c : cases) {
    session s = newSession(TestDisk(), t.path + "/vault", "", c.library,
                           crypto::Secret(std::string_view("x")));
    auto root = contentRoot(s, anchor);
    if (c.error.empty()) {
      // ledgers2 merely shares a prefix with ledgers and is accepted, as is a library beside the
      // ledgers.
      ASSERT_TRUE(root.has_value()) << c.library << ": " << root.error().Text();
      EXPECT_TRUE(fs::is_directory(*root));
      EXPECT_TRUE(root->ends_with("/vask/" + anchor.String()));
      continue;
    }
    ASSERT_FALSE(root.has_value()) << c.library;
    EXPECT_EQ(root.error().Text(), c.error);
  }
  // Nothing was made where a library was refused.
  EXPECT_FALSE(fs::exists(t.path + "/vault/ledgers/vask"));
  EXPECT_FALSE(fs::exists(t.path + "/carrier/vask"));
  EXPECT_FALSE(fs::exists(t.path + "/carrier/sub"));
}

TEST(Describe, BroughtContent) {
  Library v;
  // s.txt holds a tab and an escape byte, so its description must escape them. big.bin is
  // described by size and type rather than shown.
  std::string small = v.t.file("s.txt", "tab\there\x1b");
  std::string big = v.t.file("big.bin", std::string(5000, 'x'));
  content::Descriptor ds = v.recorded(v.say("bring " + small + " to s"));
  content::Descriptor db = v.recorded(v.say("bring " + big + " to b"));
  auto describe = [&](const std::string& address) {
    std::string r = v.say("read " + address);
    // Keeps the text between the first "): " and the last newline, dropping the header and the
    // closing count line.
    return r.substr(r.find("): ") + 3, r.rfind('\n') - r.find("): ") - 3);
  };
  EXPECT_EQ(describe("s"), "tab\\there\\x1b  (checked)");
  EXPECT_EQ(describe("b"), "a file, 5000 bytes application/octet-stream; checked");

  // Changed on disk, of the same size or not; a folder or a FIFO in its place; gone.
  std::string blobS = content::BlobPath(v.root(), ds);
  std::string blobB = content::BlobPath(v.root(), db);
  const std::string witness =
      "the file is there but does not match its witness — I will not "
      "show it";
  // The first write changes one byte and keeps the size; the second changes the size. Both fail
  // the witness check, and nothing is shown.
  put(blobS, "tab\there\x1c");
  EXPECT_EQ(describe("s"), witness);
  put(blobS, "longer than it was");
  EXPECT_EQ(describe("s"), witness);
  fs::remove(blobS);
  ::mkfifo(blobS.c_str(), 0600);
  EXPECT_EQ(describe("s"), "a file, 9 bytes text/plain; not in the library");
  fs::remove(blobS);
  fs::create_directory(blobS);
  EXPECT_EQ(describe("s"), "a file, 9 bytes text/plain; not in the library");
  fs::remove(blobB);
  EXPECT_EQ(describe("b"), "a file, 5000 bytes application/octet-stream; not in the library");

  // No library: said, not read.
  v.s.library.clear();
  EXPECT_EQ(describe("s"), "a file, 9 bytes text/plain; no library, so unread");

  // A payload that is no descriptor.
  v.record("junk", AsBytes("not a field list"));
  EXPECT_EQ(describe("junk"), "a payload that cannot be read");
}

TEST(Carry, FilesTreesAndNotes) {
  Library v;
  std::string md = v.t.file("r.md", "# r\n");
  std::string dir = v.t.path + "/f";
  put(dir + "/top", "1");
  put(dir + "/in/side/deep", "2");
  put(dir + "/in/x.png", "3");
  content::Descriptor dm = v.recorded(v.say("bring " + md + " to docs"));
  content::Descriptor dt = v.recorded(v.say("bring " + dir + " to docs/tree"));
  v.say("write at docs/note: a note");
  v.say("write");
  v.say("write at docs2: elsewhere");
  v.say("write");
  std::string out = v.t.path + "/out/new";
  // Five writings: the markdown file, the tree's three files and the note. The docs2 note is not
  // under docs.
  EXPECT_EQ(v.say("carry docs to " + out),
            "carried; 5 writings put out as files. Nothing in the ledger moved.");
  auto files = snapshot(out);
  // Order index 3 is the note: after the ledger's first event come the two brings.
  const std::string noteID = v.s.current->book.led().Order()[3].String();
  // A file is named by its hash's first 16 hex digits plus its type's extension, and a note by its
  // event ID's first 16 digits plus .txt. Tree files keep their relative paths, laid out at the
  // destination's root.
  std::map<std::string, std::string> want{
      {dm.Hash.String().substr(0, 16) + ".md", "# r\n"},
      {"top", "1"},
      {"in/", ""},
      {"in/side/", ""},
      {"in/side/deep", "2"},
      {"in/x.png", "3"},
      {noteID.substr(0, 16) + ".txt", "a note"},
  };
  EXPECT_EQ(files, want);
  struct stat st;
  // Carried files are owner-only (0600) and so are the folders made for them (0700).
  ASSERT_EQ(::stat((out + "/in/side/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((out + "/in/side").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Again, over what is there: the same bytes.
  EXPECT_EQ(v.say("carry docs to " + out),
            "carried; 5 writings put out as files. Nothing in the ledger moved.");
  EXPECT_EQ(snapshot(out), want);

  // An address with nothing: an empty folder and a count of 0.
  EXPECT_EQ(v.say("carry nowhere to " + v.t.path + "/none"),
            "carried; 0 writings put out as files. Nothing in the ledger moved.");
  EXPECT_TRUE(fs::is_empty(v.t.path + "/none"));
  EXPECT_EQ(v.notes.str(), "");

  // A blob gone, a blob changed, a tree entry gone and one changed: noted, left behind.
  std::string root = v.root();
  // The markdown blob goes; deep's blob (content "2") gets other bytes of the same size; x.png's
  // blob (content "3") goes. Each is noted and left behind, while the rest still arrive.
  fs::remove(content::BlobPath(root, dm));
  content::Descriptor d2{idOf("2"), 1, "application/octet-stream"};
  put(content::BlobPath(root, d2), "9");
  content::Descriptor d3{idOf("3"), 1, "application/octet-stream"};
  fs::remove(content::BlobPath(root, d3));
  std::string later = v.t.path + "/later";
  // Two writings remain: top and the note.
  EXPECT_EQ(v.say("carry docs to " + later),
            "carried; 2 writings put out as files. Nothing in the ledger moved.");
  EXPECT_EQ(v.notes.str(), "(" + dm.Hash.Short() +
                               " is not in the library; left behind)\n"
                               "(in/side/deep does not match its witness; left behind)\n"
                               "(in/x.png from the tree is not in the library; left behind)\n");
  EXPECT_EQ(snapshot(later), (std::map<std::string, std::string>{
                                 {"top", "1"}, {noteID.substr(0, 16) + ".txt", "a note"}}));
  v.notes.str("");
  // A tree document that no longer matches its descriptor is left behind whole, so none of its
  // files are carried.
  put(content::BlobPath(root, dt), "{}");
  EXPECT_EQ(v.say("carry docs/tree to " + v.t.path + "/t2"),
            "carried; 0 writings put out as files. Nothing in the ledger moved.");
  EXPECT_EQ(v.notes.str(), "(" + dt.Hash.Short() + " does not match its witness; left behind)\n");
}

TEST(Carry, ManyFilesAreFlushedTogetherAndAllArrive) {
  Library v;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 40; ++i) {
    // 40 files spread over d0, d1 and d2, each of i*37 bytes: file 0 is empty and file 39 has
    // 39*37 = 1443 bytes.
    std::string rel = Sprintf("d%d/f%d", i % 3, i);
    want[rel] = std::string(static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26));
    put(v.t.path + "/many/" + rel, want[rel]);
  }
  // Folders appear in a snapshot with a trailing slash and empty content.
  for (int d = 0; d < 3; ++d) want[Sprintf("d%d/", d)] = "";
  ASSERT_TRUE(v.say("bring " + v.t.path + "/many to m").starts_with("brought it, checked it"));
  EXPECT_EQ(v.say("carry m to " + v.t.path + "/out"),
            "carried; 40 writings put out as files. Nothing in the ledger moved.");
  EXPECT_EQ(snapshot(v.t.path + "/out"), want);
  for (const auto& e : fs::recursive_directory_iterator(v.t.path + "/lib")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
  }
}

TEST(Carry, NeverThroughALinkNorOutOfTheDestination) {
  Library v;
  std::string md = v.t.file("r.md", "# r\n");
  std::string dir = v.t.path + "/f";
  put(dir + "/sub/file", "inner");
  content::Descriptor dm = v.recorded(v.say("bring " + md + " to a"));
  v.say("bring " + dir + " to a/tree");
  std::string out = v.t.path + "/out";
  std::string victim = v.t.file("victim", "keep me");
  fs::create_directories(v.t.path + "/victims");
  fs::create_directories(out);
  // A link stands where the markdown file will land, pointing at a file outside the destination.
  fs::create_symlink(victim, out + "/" + dm.Hash.String().substr(0, 16) + ".md");
  // A folder link stands where the tree's sub folder must be made, pointing at a folder outside.
  fs::create_directory_symlink(v.t.path + "/victims", out + "/sub");
  std::string reply = v.say("carry a to " + out);
  // The carry stops at the linked folder with an error. Neither the victim file nor the victims
  // folder is touched, and the file link has been replaced by the carried file.
  EXPECT_EQ(reply, "no — " + out + "/sub is not a folder");
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_empty(v.t.path + "/victims"));
  // The link to a file was replaced by the carried file itself.
  std::string carried = out + "/" + dm.Hash.String().substr(0, 16) + ".md";
  EXPECT_FALSE(fs::is_symlink(carried));
  EXPECT_EQ(slurp(carried), "# r\n");
}

TEST(Carry, AHostileMediaTypeNeverBecomesAPath) {
  Library v;
  // A descriptor as another ledger might hold it: a type that climbs out of the library.
  const std::string text = "hostile bytes";
  // The media type carries dot-dot segments; Extension yields .bin, so the type never becomes part
  // of the blob's path.
  content::Descriptor d{frame::ID{}, text.size(), "x/y/../../../../../../../../tmp/z"};
  d.Hash.b = crypto::Sha256(AsBytes(text));
  auto payload = d.Encode();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(d.Extension(), ".bin");
  std::string root = v.root();
  std::string blob = content::BlobPath(root, d);
  EXPECT_TRUE(library::staysUnder(root, blob));
  put(blob, text);
  v.record("evil", *payload);
  // And a tree whose entries climb out; its blob is in the library and matches.
  const std::string doc = "{\"entries\":[{\"hash\":\"" + sha("x") +
                          "\",\"path\":\"../../../escaped\",\"size\":1}],\"vask_tree\":1}";
  content::Descriptor dt{frame::ID{}, doc.size(), "application/vnd.vask.tree+json"};
  dt.Hash.b = crypto::Sha256(AsBytes(doc));
  put(content::BlobPath(root, dt), doc);
  // That entry's blob is present and matches, so nothing but the path check can stop it.
  put(content::BlobPath(root, content::Descriptor{idOf("x"), 1, "application/octet-stream"}), "x");
  v.record("evil/tree", *dt.Encode());
  const auto before = snapshot(v.t.path);

  std::string r = v.say("read evil");
  EXPECT_NE(r.find("): hostile bytes  (checked)"), std::string::npos) << r;
  std::string out = v.t.path + "/out";
  // One writing arrives: the hostile file under its hash name and .bin; the tree's entry is not
  // written anywhere.
  EXPECT_EQ(v.say("carry evil to " + out),
            "carried; 1 writing put out as files. Nothing in the ledger moved.");
  auto after = snapshot(v.t.path);
  // The only change anywhere: the destination and the one file in it (and the carrier's
  // own sealed files, which reading does not change).
  for (const auto& [path, bytes] : after) {
    // Anything under out may change; every other path must have existed before with the same
    // bytes.
    if (path.starts_with("out")) continue;
    auto it = before.find(path);
    ASSERT_NE(it, before.end()) << "new: " << path;
    EXPECT_EQ(it->second, bytes) << path;
  }
  EXPECT_EQ(snapshot(out),
            (std::map<std::string, std::string>{{d.Hash.String().substr(0, 16) + ".bin", text}}));
}

TEST(Carry, TreePathsReachTheTerminalEscaped) {
  Library v;
  std::string dir = v.t.path + "/f";
  put(dir + "/ok", "o");
  // This file's name holds terminal control bytes.
  put(dir + "/\x1b]0;owned\x07\u202e", "esc");
  v.say("bring " + dir + " to t");
  content::Descriptor gone{frame::ID{}, 3, "application/octet-stream"};
  gone.Hash.b = crypto::Sha256(AsBytes("esc"));
  // Its blob is removed, so the carry must name the file in a note.
  fs::remove(content::BlobPath(v.root(), gone));
  EXPECT_EQ(v.say("carry t to " + v.t.path + "/out"),
            "carried; 1 writing put out as files. Nothing in the ledger moved.");
  // The note shows the name with its control bytes escaped as text.
  EXPECT_EQ(v.notes.str(),
            "(\\x1b]0;owned\\x07\\u202e from the tree is not in the library; left behind)\n");
}

}  // namespace
}  // namespace vask::shell
