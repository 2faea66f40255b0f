// Entrusting writing and reading, taking back, seeing the grants and carrying a bundle, over
// real carriers with a low key-derivation cost; and writing under a delegated key on a ledger
// whose carrier holds no root key.
#include "shell/authority/authority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "carrier/carrier.h"
#include "carrier/store.h"
#include "covenant/covenant.h"
#include "event/grant.h"
#include "oracle/oracle.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/say.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kHexKey(64, 'a');  // a well-formed public key that nobody holds here

struct Vault {
  Vault() : s(support::TestSession(t.path, "pw", notes)) {}
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  // The 64-digit ID at the end of a reply, or "".
  static std::string idIn(const std::string& reply) {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("([0-9a-f]{64})$"))) return "";
    return m[1];
  }
  openLedger& cur() { return *s.current; }
  TempDir t;
  std::ostringstream notes;
  session s;
};

std::string hex4(ByteView key) { return Hex(key.first(4)); }

// Records a share by the root key the way the reading sentence does, for reaches that no
// sentence names (a room, the whole ledger).
frame::ID shareByRoot(openLedger& l, const covenant::Share& sh) {
  auto root = rootSigner(l);
  EXPECT_TRUE(root.has_value());
  event::Event e;
  e.Carrier = l.book.car().Anchor();
  e.Parents = l.book.branchHead();
  e.Address = "peer";
  e.Verb = "peer.share";
  e.Payload = *sh.Encode();
  auto signed_ = event::SignFresh(e, *root);
  EXPECT_TRUE(signed_.has_value());
  EXPECT_TRUE(l.book.commit(*signed_).has_value());
  return signed_->ID;
}

TEST(Entrust, WritingMintsOnceAndKeepsTheKeySealed) {
  Vault v;
  v.say("open a new ledger named home");
  std::string reply = v.say("entrust writing at notes to anna");
  std::string id = Vault::idIn(reply);
  ASSERT_EQ(reply, "entrusted. " + id);

  auto key = v.cur().book.car().Secret("key:anna");
  auto auth = v.cur().book.car().Secret("authority:anna");
  ASSERT_TRUE(key && auth);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(auth->Text(), id);
  auto pub = crypto::PublicOf(*key);
  ASSERT_TRUE(pub.has_value());

  auto gid = frame::ParseID(id);
  const event::Signed* g = v.cur().book.led().Get(*gid);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Event.Address, "vask");
  EXPECT_EQ(g->Event.Verb, "vask.grant");
  EXPECT_FALSE(g->Event.Authority.has_value());
  EXPECT_EQ(g->Event.Author, v.cur().book.led().Root());
  auto grant = event::DecodeGrant(g->Event.Payload);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(*grant, (event::Grant{Bytes(pub->begin(), pub->end()), "notes", {"note"}, false}));

  // The secrets are in the descriptor on disk, sealed: opened afresh, they are there; the
  // file does not hold the private key in the clear.
  {
    auto again =
        carrier::Carrier::Open(std::make_shared<carrier::FS>(v.cur().book.dir(), TestDisk()), "pw");
    ASSERT_TRUE(again.has_value());
    auto k2 = again->Secret("key:anna");
    ASSERT_TRUE(k2.has_value());
    EXPECT_TRUE(std::equal(k2->View().begin(), k2->View().end(), key->View().begin()));
    std::ifstream f(v.cur().book.dir() + "/vask.json");
    std::string desc((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(desc.find(Hex(key->View())), std::string::npos);
    EXPECT_EQ(desc.find(Base64(key->View())), std::string::npos);
  }

  // The same name again: the stored key, a second grant, the secrets untouched.
  std::string second = Vault::idIn(v.say("entrust writing at notes/b to anna"));
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, id);
  EXPECT_EQ(v.cur().book.car().Secret("authority:anna")->Text(), id);
  auto g2 = event::DecodeGrant(v.cur().book.led().Get(*frame::ParseID(second))->Event.Payload);
  EXPECT_EQ(g2->Subject, grant->Subject);

  // A hexadecimal key is used as it is and stores nothing.
  std::size_t names = v.cur().book.car().SecretNames().size();
  std::string third = Vault::idIn(v.say("entrust writing at work to " + kHexKey));
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(v.cur().book.car().SecretNames().size(), names);
  EXPECT_EQ(
      event::DecodeGrant(v.cur().book.led().Get(*frame::ParseID(third))->Event.Payload)->Subject,
      Bytes(32, 0xaa));
}

TEST(Entrust, RefusedBeforeAnythingIsRecorded) {
  Vault v;
  v.say("open a new ledger named home");
  std::size_t before = v.cur().book.led().Len();
  // A name that no secret could be kept under is never minted for.
  request r;
  r.op = Op::entrust_write;
  r.address = "notes";
  r.who = "ann\xff";
  auto reply = doEntrustWrite(v.s, r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Text(),
            "\"ann\\xff\" is neither a key at hand nor a well-formed public key");
  // A place that is no address.
  EXPECT_TRUE(v.say("entrust writing at a//b to anna").starts_with("no — event: bad name"));
  // Reading is never minted for.
  EXPECT_EQ(v.say("entrust reading notes to bert"),
            "no — \"bert\" is neither a key at hand nor a well-formed public key");
  EXPECT_EQ(v.cur().book.led().Len(), before);
  // The root key alone, made with the ledger (the record of checked events needs no key kept).
  EXPECT_EQ(v.cur().book.car().SecretNames(), (std::vector<std::string>{"root"}));
}

// The sealed descriptor is read back only up to its limit: keys are minted only while the
// descriptor with them stays within it, and a refusal records nothing.
TEST(Entrust, KeptKeysNeverOutgrowTheDescriptor) {
  struct Case {
    const char* what;
    std::string prefix;  // names are this followed by a number
    std::string refusal;
  };
  const Case cases[] = {
      {"short names stop at the number of keys kept", "n",
       "no — this ledger already keeps 64 keys for others, as many as it can; entrust to a "
       "public key (64 hexadecimal digits) instead"},
      // Every control byte is six bytes in the sealed JSON: the size stops these first.
      {"names that grow when sealed stop at the size", std::string(250, '\x01'),
       "no — this ledger's vask.json has no room for another key; entrust to a public key (64 "
       "hexadecimal digits) instead"},
  };
  for (const Case& c : cases) {
    Vault v;
    v.say("open a new ledger named home");
    std::string reply;
    int minted = 0;
    for (; minted < 100; ++minted) {
      reply = v.say("entrust writing at notes to " + c.prefix + std::to_string(minted));
      if (!reply.starts_with("entrusted. ")) break;
    }
    EXPECT_EQ(reply, c.refusal) << c.what;
    const std::size_t events = v.cur().book.led().Len();
    const std::string desc = v.t.path + "/ledgers/home/vask.json";
    EXPECT_LE(fs::file_size(desc), carrier::kDescriptorLimit) << c.what;
    // Refused again: nothing recorded, nothing kept; a key already kept is still used.
    EXPECT_EQ(v.say("entrust writing at notes to " + c.prefix + "x"), c.refusal) << c.what;
    EXPECT_EQ(v.cur().book.led().Len(), events) << c.what;
    EXPECT_TRUE(v.say("entrust writing at notes to " + c.prefix + "0").starts_with("entrusted. "))
        << c.what;
    EXPECT_TRUE(v.say("entrust writing at notes to " + kHexKey).starts_with("entrusted. "))
        << c.what;
    ASSERT_TRUE(closeAll(v.s).has_value()) << c.what;
    auto reopened = carrier::Carrier::Open(
        std::make_shared<carrier::FS>(v.t.path + "/ledgers/home", TestDisk()), "pw");
    ASSERT_TRUE(reopened.has_value()) << c.what << ": " << reopened.error().Text();
    // Two for each key kept, and the root key.
    EXPECT_EQ(reopened->SecretNames().size(), 2u * static_cast<std::size_t>(minted) + 1) << c.what;
  }
  // The name itself is bounded, whatever room is left.
  Vault v;
  v.say("open a new ledger named home");
  EXPECT_TRUE(
      v.say("entrust writing at notes to " + std::string(256, 'a')).starts_with("entrusted"));
  EXPECT_EQ(v.say("entrust writing at notes to " + std::string(257, 'b')),
            "no — a key is kept under a name of at most 256 bytes; this one has 257");
}

TEST(Grants, SeeTakeBackAndTheirErrors) {
  Vault v;
  v.say("open a new ledger named home");
  EXPECT_EQ(v.say("see the grants"), "nothing entrusted, nothing opened to anyone.");
  std::string grant = Vault::idIn(v.say("entrust writing at notes to anna"));
  std::string opening = Vault::idIn(v.say("entrust reading notes/shared to anna"));
  ASSERT_EQ(v.say("entrust reading notes/shared to anna").substr(0, 16), "opened to them. ");
  shareByRoot(v.cur(), {Bytes(32, 0xaa)});
  ASSERT_FALSE(grant.empty());
  ASSERT_FALSE(opening.empty());
  auto pub = crypto::PublicOf(*v.cur().book.car().Secret("key:anna"));
  std::string anna = hex4(*pub);

  std::string seen = v.say("see the grants");
  EXPECT_NE(seen.find("— a grant to write " + grant.substr(0, 8) + " · to " + anna +
                      "… (anna) · at notes\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("— opened to " + anna + "… (anna) " + opening.substr(0, 8) +
                      " · at notes/shared\n"),
            std::string::npos)
      << seen;
  EXPECT_TRUE(seen.ends_with("4 covenants alive.")) << seen;

  // A key where a grant is wanted is named, with its grants.
  std::string key = Hex(ByteView(pub->data(), pub->size()));
  EXPECT_EQ(v.say("take back the grant " + key),
            "no — that is anna's key, not a grant; its grants are " + grant + " (at notes)");
  EXPECT_EQ(v.say("take back the grant " + grant),
            "taken back; from here on, not over what is past.");
  EXPECT_EQ(v.say("take back the grant " + opening),
            "taken back; from here on, not over what is past.");
  seen = v.say("see the grants");
  EXPECT_EQ(seen.find(grant.substr(0, 8)), std::string::npos) << seen;
  EXPECT_EQ(seen.find(opening.substr(0, 8)), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("2 covenants alive.")) << seen;
  // Taking back twice records a second withdrawal and changes nothing.
  EXPECT_EQ(v.say("take back the grant " + grant),
            "taken back; from here on, not over what is past.");

  v.say("write at notes/x: hi");
  v.say("write");
  std::string note = v.cur().book.branchHead()[0].String();
  struct Case {
    std::string id, want;
  } cases[] = {
      {grant.substr(0, 8), "no — the id must be whole; a shortened one is not accepted"},
      {grant.substr(0, 63), "no — the id must be whole; a shortened one is not accepted"},
      {std::string(64, '0'), "no — there is no such event in this ledger"},
      {note, "no — this is neither a grant nor an opening; there is nothing to take back"},
  };
  for (const Case& c : cases) EXPECT_EQ(v.say("take back the grant " + c.id), c.want) << c.id;
}

TEST(Grants, ARoomIsNotTheWholeLedger) {
  Vault v;
  v.say("open a new ledger named home");
  v.say("write at notes/x: hi");
  v.say("write");
  frame::ID note = v.cur().book.branchHead()[0];
  frame::ID room = shareByRoot(v.cur(), {Bytes(32, 0xaa), "", {}, note});
  frame::ID whole = shareByRoot(v.cur(), {Bytes(32, 0xbb)});

  std::string seen = v.say("see the grants");
  EXPECT_EQ(seen, "— opened to aaaaaaaa… " + room.Short() + " · at the one event " + note.Short() +
                      "\n— opened to bbbbbbbb… " + whole.Short() +
                      " · at (the whole ledger)\n2 covenants alive.");
}

TEST(Grants, AMirrorHasNoRoot) {
  Vault v;
  v.say("open a new ledger named home");
  std::string grant = Vault::idIn(v.say("entrust writing at notes to anna"));
  std::size_t before = v.cur().book.led().Len();
  {
    // What a mirror seat opens as, with a carrier that holds "root".
    auto mirror = durable::Book::Open(TestDisk(), v.cur().book.dir(), v.s.pass.Text(),
                                      {.shown = "home", .mirror = true});
    ASSERT_TRUE(mirror) << mirror.error().Text();
    v.cur().book = std::move(*mirror);
  }
  EXPECT_EQ(v.say("take back the grant " + grant),
            "no — the root key is not in this ledger; a cold ledger cannot do this");
  EXPECT_EQ(v.say("entrust writing at notes to bert"),
            "no — \"home\" is a mirror — somebody else's ledger. It can be read from, not written "
            "to");
  EXPECT_FALSE(rootSigner(v.cur()).has_value());
  EXPECT_EQ(v.cur().book.led().Len(), before);
}

// A ledger whose carrier holds a delegated key and its grant but no root key: the events of a
// warm ledger copied, through the carrier library, into a new carrier with only those secrets.
TEST(Cold, WritesUnderTheDelegatedKeyWithinItsGrant) {
  Vault v;
  v.say("open a new ledger named home");
  std::string grant = Vault::idIn(v.say("entrust writing at notes to anna"));
  ASSERT_FALSE(grant.empty());
  openLedger& home = v.cur();
  carrier::Secrets secrets;
  secrets.emplace("key:anna", *home.book.car().Secret("key:anna"));
  secrets.emplace("authority:anna", *home.book.car().Secret("authority:anna"));
  std::string dir = ledgersDir(v.s) + "/cold";
  fs::create_directories(dir);
  {
    auto cold = carrier::Carrier::Create(std::make_shared<carrier::FS>(dir, TestDisk()), "pw",
                                         home.book.car().Anchor(), secrets, {1000});
    ASSERT_TRUE(cold.has_value());
    ASSERT_TRUE(home.book.car()
                    .Each([&](const frame::ID&, ByteView b) -> Status {
                      VASK_CHECK(cold->Put(b));
                      return {};
                    })
                    .has_value());
    ASSERT_TRUE(cold->SetRef("main", home.book.branchHead()[0]).has_value());
  }
  ASSERT_EQ(v.say("open the ledger cold").substr(0, 8), "opened; ");
  auto pub = crypto::PublicOf(*v.cur().book.car().Secret("key:anna"));
  ASSERT_TRUE(pub.has_value());

  EXPECT_EQ(v.say("write at notes/x: hi"), "at notes/x, 2 bytes, under the authority of " +
                                               grant.substr(0, 8) +
                                               " — nothing is recorded yet. \"write\" closes it.");
  std::string written = v.say("write");
  std::string id = Vault::idIn(written);
  ASSERT_EQ(written, "written. " + id);
  const event::Signed* e = v.cur().book.led().Get(*frame::ParseID(id));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Event.Author, Bytes(pub->begin(), pub->end()));
  EXPECT_EQ(e->Event.Authority, frame::ParseID(grant).value());
  EXPECT_EQ(v.cur().book.branchHead()[0].String(), id);

  // Outside the grant the ledger refuses it, and nothing reaches the carrier.
  v.say("write at other: x");
  EXPECT_EQ(v.say("write"), "no — the event was rejected and did not settle on the carrier");
  EXPECT_EQ(v.cur().book.branchHead()[0].String(), id);
  // Without the root key nothing can be entrusted or taken back.
  EXPECT_EQ(v.say("entrust reading notes to " + kHexKey),
            "no — the root key is not in this ledger; a cold ledger cannot do this");
  EXPECT_EQ(v.say("take back the grant " + grant),
            "no — the root key is not in this ledger; a cold ledger cannot do this");
}

// Runs in a fresh folder and goes back to where it was.
struct InDir {
  explicit InDir(const std::string& dir) : was(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(was); }
  fs::path was;
};

std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(Carry, TheBundleOfOneReader) {
  Vault v;
  TempDir out;
  InDir in(out.path);
  v.say("open a new ledger named home");
  v.say("entrust writing at notes to anna");
  v.say("write at work/a: outside");
  v.say("write");
  v.say("write at notes/a: inside");
  v.say("write");
  std::string inside = v.cur().book.branchHead()[0].String();
  v.say("entrust writing at elsewhere to reader");  // mints the reader a key
  auto pub = crypto::PublicOf(*v.cur().book.car().Secret("key:reader"));
  std::string name = "vask-bundle-" + Hex(*pub).substr(0, 12) + ".jsonl";

  EXPECT_EQ(v.say("carry the bundle for reader"),
            "no — nothing is opened to them to read; first \"entrust reading <place> to <who>\"");
  EXPECT_EQ(v.say("carry the bundle for nobody"),
            "no — \"nobody\" is neither a key at hand nor a well-formed public key");
  std::string empty = Vault::idIn(v.say("entrust reading nothing/here to reader"));
  EXPECT_EQ(v.say("carry the bundle for reader"),
            "no — there is nothing under that opening to carry");
  v.say("take back the grant " + empty);
  v.say("entrust reading notes to reader");

  v.notes.str("");
  EXPECT_EQ(v.say("carry the bundle for reader"),
            "bundled to carry: 1 event, under the same grant whose reading you entrusted to "
            "them. ancestors that were never entrusted (1 event) did not go.");
  EXPECT_EQ(v.notes.str(), "(bundled at " + name + ")\n");
  std::string first = readAll(name);
  EXPECT_EQ(first, "{\"kind\":\"have\",\"ledger\":\"" + v.cur().book.car().Anchor().String() +
                       "\",\"ids\":[\"" + inside + "\"]}\n{\"id\":\"" + inside + "\",\"raw\":\"" +
                       Hex(v.cur().book.led().Get(*frame::ParseID(inside))->Raw) + "\"}\n");
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(v.say("carry the bundle for reader"),
            "no — the bundle " + name + " already exists; I will not write over it");
  EXPECT_EQ(readAll(name), first);
}

}  // namespace
}  // namespace vask::shell
