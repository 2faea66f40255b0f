// Entrusting and taking back through the built vask-shell: a grant with a minted key kept in
// the sealed descriptor, writing under that key on a ledger whose carrier holds no root key,
// seeing and taking back grants and openings, and carrying a reader's bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "e2e/harness.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

// Every run of the shell takes this from VASK_PASSPHRASE, and the tests open carriers directly
// with it too, so both must agree or every opening fails.
const std::string kPass = "s3cret-Horse-Batt3ry";
// Compared whole against stdout after each take-back, so any change to this wording fails both
// take-back checks.
const std::string kTakenBack = "taken back; from here on, not over what is past.\n";

// Reads the bytes as they are, in binary mode; an unreadable path gives an empty string, since the
// failed stream yields no characters.
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Every 64-digit ID after the text, in the order they appear.
std::vector<std::string> idsAfter(const std::string& text, const std::string& before) {
  // `before` is spliced into the pattern unescaped, so callers pass it already escaped, as in
  // "entrusted\\. ". Group 1 keeps only the 64 lowercase hex digits.
  std::vector<std::string> out;
  std::regex re(before + "([0-9a-f]{64})");
  // Matches come left to right, so index 0 is the first id the output states; the tests depend on
  // this with at(0) and at(1).
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// One vault for the whole suite: a ledger "home" (made in this process at a low round count)
// with anna entrusted to write at notes and to read notes/shared, and a note inside and outside
// each, all said through the program.
class Authority : public ::testing::Test {
 protected:
  // Runs once before every test of the suite. The vault it makes carries state from one test to
  // the next.
  static void SetUpTestSuite() {
    tmp = new TempDir();
    support::MakeVault(vault(), kPass, {"open a new ledger named home"});
    // Each "write at …" only stages an event, and the bare "write" after it records it. The note
    // outside the grants is written first and the one inside notes/shared second, so the written
    // ids come in that order.
    Outcome o = lines(
        "write at work/plan: outside\nwrite\n"
        "entrust writing at notes to anna\n"
        "entrust reading notes/shared to anna\n"
        "write at notes/shared/a: inside\nwrite\n"
        "see the grants\n");
    // Kept on the heap through a static pointer so that every test reads the same output;
    // TearDownTestSuite frees it.
    made = new Outcome(o);
  }
  static void TearDownTestSuite() {
    delete made;
    delete tmp;
  }
  static std::string vault() { return *tmp / "v"; }
  // The passphrase comes from the environment, so no prompt waits on stdin. HOME and the working
  // folder are both the temp dir, which is where the carried bundle is later looked for.
  static Command command(std::vector<std::string> args, std::string in = "") {
    Command c;
    c.args = std::move(args);
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp->path()}};
    c.in = std::move(in);
    c.dir = tmp->path();
    return c;
  }
  // `lines` sends many sentences through stdin in one session. `one` runs a single sentence with
  // -c in a process of its own, so each of its replies starts with its own opening notice on
  // stderr.
  static Outcome lines(const std::string& in) { return run(command({vault()}, in)); }
  static Outcome one(const std::string& sentence) {
    return run(command({vault(), "-c", sentence}));
  }
  // Opens the ledger's carrier without the shell, to read the sealed secrets the program kept.
  static carrier::Carrier openCarrier(const std::string& name) {
    auto c = carrier::Carrier::Open(
        std::make_shared<carrier::FS>(vault() + "/ledgers/" + name, TestDisk()), kPass);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::move(*c);
  }
  static inline TempDir* tmp = nullptr;
  static inline Outcome* made = nullptr;
};

TEST_F(Authority, EntrustMintsAKeyKeptOnlyInTheSealedDescriptor) {
  const Outcome& o = *made;
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> grant = idsAfter(o.out, "entrusted\\. ");
  std::vector<std::string> opening = idsAfter(o.out, "opened to them\\. ");
  ASSERT_EQ(grant.size(), 1u) << o.out;
  ASSERT_EQ(opening.size(), 1u) << o.out;

  carrier::Carrier c = openCarrier("home");
  auto key = c.Secret("key:anna");
  auto auth = c.Secret("authority:anna");
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(auth.has_value());
  // A 64-byte secret key. The four bytes from offset 32, as hex, give the eight digits the listing
  // prints for the grantee.
  ASSERT_EQ(key->size(), 64u);
  EXPECT_EQ(auth->Text(), grant[0]);
  std::string anna = Hex(key->View().subspan(32, 4));

  // The whole listing is matched as one string, so the order of the two entries and the closing
  // count are checked as well.
  EXPECT_NE(o.out.find("— a grant to write " + grant[0].substr(0, 8) + " · to " + anna +
                       "… (anna) · at notes\n— opened to " + anna + "… (anna) " +
                       opening[0].substr(0, 8) + " · at notes/shared\n2 covenants alive.\n"),
            std::string::npos)
      << o.out;

  // The private key is nowhere in the clear: not in any file of the vault, not in any output.
  std::string hex = Hex(key->View()), b64 = Base64(key->View());
  // Every regular file is searched, the sealed descriptor included: the key passes only if no file
  // holds it in hex, in base64 or as raw bytes.
  for (const auto& e : fs::recursive_directory_iterator(vault())) {
    if (!e.is_regular_file()) continue;
    std::string bytes = readAll(e.path());
    EXPECT_EQ(bytes.find(hex), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find(b64), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find(std::string(key->Text())), std::string::npos) << e.path();
  }
  EXPECT_EQ(o.out.find(hex), std::string::npos);
  EXPECT_EQ(o.err.find(hex), std::string::npos);
}

// The carrier library makes a ledger that holds anna's key and grant but no root: no sentence
// makes one.
TEST_F(Authority, AColdLedgerWritesUnderTheDelegatedKeyWithinItsGrant) {
  ASSERT_EQ(made->status, 0) << made->err;
  const std::string grant = idsAfter(made->out, "entrusted\\. ").at(0);
  {
    carrier::Carrier home = openCarrier("home");
    carrier::Secrets secrets;
    // Only the delegated key and its authority are copied, so the new carrier has no root key to
    // sign with.
    secrets.emplace("key:anna", *home.Secret("key:anna"));
    secrets.emplace("authority:anna", *home.Secret("authority:anna"));
    // In a vault of its own, so that "home" stays the only ledger of the shared vault.
    std::string dir = *tmp / "w/ledgers/cold";
    fs::create_directories(dir);
    auto cold = carrier::Carrier::Create(std::make_shared<carrier::FS>(dir, TestDisk()), kPass,
                                         home.Anchor(), secrets, {1000});
    ASSERT_TRUE(cold.has_value()) << cold.error().Text();
    // Every stored object is copied and then "main" is set, so cold starts with home's history and
    // branch head under home's anchor.
    ASSERT_TRUE(home.Each([&](const carrier::ID&, ByteView b) -> Status {
                      VASK_CHECK(cold->Put(b));
                      return {};
                    })
                    .has_value());
    auto main = home.Ref("main");
    ASSERT_TRUE(main && *main);
    ASSERT_TRUE(cold->SetRef("main", **main).has_value());
  }
  auto cold = [](const std::string& in) { return run(command({*tmp / "w"}, in)); };
  // Three outcomes in one session: a write inside the grant's place is recorded, a write at
  // "other" is rejected, and entrusting is refused because it needs the root key.
  Outcome o = cold(
      "open the ledger cold\n"
      "write at notes/x: hi\nwrite\n"
      "write at other: x\nwrite\n"
      "entrust writing at notes to bert\n");
  std::vector<std::string> written = idsAfter(o.out, "written\\. ");
  ASSERT_EQ(written.size(), 1u) << o.out << o.err;
  EXPECT_NE(o.out.find("at notes/x, 2 bytes, under the authority of " + grant.substr(0, 8) +
                       " — nothing is recorded yet. \"write\" closes it.\nwritten. " + written[0] +
                       "\nat other, 1 bytes"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.err.find("no — the event was rejected and did not settle on the carrier\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("no — the root key is not in this ledger; a cold ledger cannot do this\n"),
            std::string::npos)
      << o.err;

  // The note is on the cold carrier; the refused one is not.
  o = cold("open the ledger cold\nread notes/x\nread other\n");
  EXPECT_NE(o.out.find("— notes/x (" + written[0].substr(0, 8) + "): hi\n1 event at notes/x.\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("): x\n"), std::string::npos) << o.out;
}

TEST_F(Authority, TakingBackFromHereOn) {
  // A string of 64 hex digits is taken as a public key rather than a name, so the listing shows it
  // shortened, with no name in brackets.
  Outcome o = lines("entrust writing at drafts to " + std::string(64, 'b') +
                    "\n"
                    "entrust reading drafts to " +
                    std::string(64, 'b') + "\nsee the grants\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string grant = idsAfter(o.out, "entrusted\\. ").at(0);
  const std::string opening = idsAfter(o.out, "opened to them\\. ").at(0);
  EXPECT_NE(
      o.out.find("— a grant to write " + grant.substr(0, 8) + " · to bbbbbbbb… · at drafts\n"),
      std::string::npos);
  EXPECT_NE(o.out.find("— opened to bbbbbbbb… " + opening.substr(0, 8) + " · at drafts\n"),
            std::string::npos);
  // The two covenants from setup plus the two just made.
  EXPECT_NE(o.out.find("4 covenants alive.\n"), std::string::npos) << o.out;

  o = one("take back the grant " + grant);
  EXPECT_EQ(o.out, kTakenBack);
  EXPECT_EQ(o.status, 0);
  o = one("take back the grant " + opening);
  EXPECT_EQ(o.out, kTakenBack);
  o = one("see the grants");
  EXPECT_EQ(o.out.find(grant.substr(0, 8)), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(opening.substr(0, 8)), std::string::npos) << o.out;
  // The count falls back to the setup's two, which leaves the shared vault as the other tests
  // expect it.
  EXPECT_NE(o.out.find("2 covenants alive.\n"), std::string::npos) << o.out;

  // Each of these is refused with exit status 1, nothing on stdout, and exactly the opening notice
  // followed by the reason on stderr.
  struct Case {
    std::string sentence, err;
  } cases[] = {
      {"take back the grant " + grant.substr(0, 8),
       "no — the id must be whole; a shortened one is not accepted\n"},
      {"take back the grant " + std::string(64, 'c'),
       "no — there is no such event in this ledger\n"},
      {"entrust reading notes to nobody",
       "no — \"nobody\" is neither a key at hand nor a well-formed public key\n"},
  };
  for (const Case& c : cases) {
    o = one(c.sentence);
    EXPECT_EQ(o.status, 1) << c.sentence;
    EXPECT_EQ(o.out, "") << c.sentence;
    EXPECT_EQ(o.err, "(opened the ledger home)\n" + c.err) << c.sentence;
  }
}

TEST_F(Authority, CarryingTheBundleOfOneReader) {
  carrier::Carrier c = openCarrier("home");
  // The bundle's name takes twelve hex digits of the reader's key, starting at byte 32.
  const std::string anna = Hex(c.Secret("key:anna")->View().subspan(32, 12)).substr(0, 12);
  const std::string name = "vask-bundle-" + anna + ".jsonl";
  const std::string path = *tmp / name;
  // Index 1 is the second recorded note, the one inside notes/shared.
  const std::string inside = idsAfter(made->out, "written\\. ").at(1);

  Outcome o = one("carry the bundle for anna");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "bundled to carry: 1 event, under the same grant whose reading you entrusted to "
            "them. ancestors that were never entrusted (1 event) did not go.\n");
  EXPECT_EQ(o.err, "(opened the ledger home)\n(bundled at " + name + ")\n");
  std::string first = readAll(path);
  // Line one is a "have" record naming the ledger's anchor and the ids carried. Each carried event
  // follows on a line of its own, so two newlines in all means exactly one event.
  std::string have = "{\"kind\":\"have\",\"ledger\":\"" + c.Anchor().String() + "\",\"ids\":[\"" +
                     inside + "\"]}\n";
  ASSERT_TRUE(first.starts_with(have)) << first;
  std::string rest = first.substr(have.size());
  EXPECT_TRUE(rest.starts_with("{\"id\":\"" + inside + "\",\"raw\":\"")) << rest;
  EXPECT_TRUE(rest.ends_with("\"}\n"));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the bundle.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second carry to the same name is refused, and the file stays byte for byte as it was.
  o = one("carry the bundle for anna");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "(opened the ledger home)\nno — the bundle " + name +
                       " already exists; I will not write over it\n");
  EXPECT_EQ(readAll(path), first);

  // A well-formed key with nothing opened to it is refused before any file is written.
  o = one("carry the bundle for " + std::string(64, 'd'));
  EXPECT_EQ(o.err,
            "(opened the ledger home)\nno — nothing is opened to them to read; first "
            "\"entrust reading <place> to <who>\"\n");
}

// An entrusting refused after "vask.json" was replaced but before its folder was flushed keeps
// no key: the next sentence that would use the key finds none, in this session and the next.
TEST(Entrusting, ARefusedEntrustingKeepsNoKey) {
  // This test uses a vault of its own, because it injects a disk failure.
  TempDir t;
  const std::string v = t / "v";
  fs::create_directory(v);
  auto command = [&](const std::string& in) {
    Command c;
    c.args = {v};
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", t.path()}};
    c.in = in;
    c.dir = t.path();
    return c;
  };
  support::MakeVault(v, kPass, {"open a new ledger named home"});
  Command c = command("entrust writing at notes to carol\nentrust reading notes to carol\n");
  // Makes the program fail its first directory sync. Neither entrusting in the session is
  // answered, and stderr shows the input/output error.
  c.env["VASK_TEST_FAIL_AT"] = "syncdir:1";
  Outcome o = run(c);
  EXPECT_EQ(o.out.find("entrusted."), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("opened to them."), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("no — syncdir: Input/output error\n"), std::string::npos) << o.err;
  auto car =
      carrier::Carrier::Open(std::make_shared<carrier::FS>(v + "/ledgers/home", TestDisk()), kPass);
  ASSERT_TRUE(car.has_value()) << car.error().Text();
  // No secret name contains the grantee's name, so neither the key nor its authority outlived the
  // refusal.
  for (const std::string& name : car->SecretNames()) {
    EXPECT_EQ(name.find("carol"), std::string::npos) << name;
  }
  // In a new session, an entrusting that would use the key finds none and is not answered.
  o = run(command("entrust reading notes to carol\n"));
  EXPECT_EQ(o.out.find("opened to them."), std::string::npos) << o.out;
}

}  // namespace
}  // namespace vask::e2e
