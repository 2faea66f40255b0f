// Bringing a file and a folder into the library through the built vask-shell, reading them
// and carrying them back out, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "s3cret-Horse-Batt3ry";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every file below the folder and its bytes, and every folder (with a trailing "/").
std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : slurp(e.path());
  }
  return out;
}

std::string after(const std::string& text, const std::string& before) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(before + "([0-9a-f]{64})"))) return "";
  return m[1];
}

class Content : public ::testing::Test {
 protected:
  Content() { fs::create_directory(tmp / "v"); }
  // The shell on the vault, in the temporary folder, with the library L and the lines given.
  Outcome lines(const std::string& in, const std::string& library = "L") {
    Command c;
    c.args = {"-library", library, "v"};
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
    c.in = in;
    c.dir = tmp.path();
    return run(c);
  }
  TempDir tmp;
};

TEST_F(Content, AFileComesInAndGoesOut) {
  const std::string text = "# Report\n\nAll is well.\n";
  put(tmp / "report.md", text);
  Outcome o = lines(
      "open a new ledger named home\nbring ./report.md to docs\nread docs\ncarry docs to out\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string anchor = after(o.out, "its anchor is ");
  const std::string id = after(o.out, "brought it, checked it, wrote it\\. ");
  ASSERT_FALSE(anchor.empty()) << o.out;
  ASSERT_FALSE(id.empty()) << o.out;
  EXPECT_EQ(o.out, "a new ledger is open; its anchor is " + anchor +
                       ".\n"
                       "brought it, checked it, wrote it. " +
                       id +
                       "\n"
                       "— docs (" +
                       id.substr(0, 8) + "): " + text +
                       "  (checked)\n"
                       "1 event at docs.\n"
                       "carried; 1 writing put out as files. Nothing in the ledger moved.\n"
                       "gone. The ledger is closed, everything where it was.\n");

  // The blob sits in the library under the ledger's anchor, named by its hash.
  auto blobs = files(tmp / "L");
  std::vector<std::string> found;
  for (const auto& [path, bytes] : blobs) {
    if (!path.ends_with("/")) found.push_back(path);
  }
  ASSERT_EQ(found.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(found[0], m,
                               std::regex("vask/" + anchor + "/([0-9a-f]{2})/([0-9a-f]{62})\\.md")))
      << found[0];
  EXPECT_EQ(blobs[found[0]], text);
  // The carried file: the first 16 digits of the content's hash and the extension.
  std::string hash = m[1].str() + m[2].str();
  EXPECT_EQ(files(tmp / "out"),
            (std::map<std::string, std::string>{{hash.substr(0, 16) + ".md", text}}));
}

TEST_F(Content, AFolderComesBackWithItsFolders) {
  std::map<std::string, std::string> want{
      {"a.txt", "top\n"},
      {"docs/", ""},
      {"docs/deep/", ""},
      {"docs/deep/er/", ""},
      {"docs/deep/er/bin", std::string("\0\1\2\xff", 4)},
      {"docs/readme", "inside\n"},
      {"z", std::string(200000, 'z')},
      {"with space", "s"},
  };
  for (const auto& [path, bytes] : want) {
    if (path.ends_with("/")) {
      fs::create_directories(tmp / ("src/" + path));
    } else {
      put(tmp / ("src/" + path), bytes);
    }
  }
  Outcome o = lines(
      "open a new ledger named home\nbring src to photos/trip\nread photos\n"
      "carry photos to back/again\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("brought it, checked it, wrote it. "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("): a tree of 5 files; checked\n1 event at photos.\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("carried; 5 writings put out as files. Nothing in the ledger moved.\n"),
            std::string::npos);
  EXPECT_EQ(files(tmp / "back/again"), want);
  EXPECT_EQ(files(tmp / "src"), want);  // the source is untouched
}

// Two sessions bring into one library at once, one of them a folder of more files than stay
// open while they are staged, the other one file after another: no bring's sweep of the
// library takes the folder's staged files, both are written whole, and nothing temporary
// stays in the library.
TEST_F(Content, TwoSessionsBringingAtOnceBothKeepWhatTheyBrought) {
  support::MakeVault(tmp / "v", kPass, {"open a new ledger named home"});
  constexpr int kFiles = 12, kSmall = 40;
  for (int i = 0; i < kFiles; ++i) {
    put(tmp / ("big/f" + std::to_string(i)), std::string(std::size_t{2} << 20, char('a' + i)));
  }
  put(tmp / "small.txt", "small");
  std::string many;
  for (int i = 0; i < kSmall; ++i) many += "bring ./small.txt to s/" + std::to_string(i) + "\n";
  auto big = std::async(std::launch::async, [&] { return lines("bring ./big to big\n"); });
  auto small = std::async(std::launch::async, [&] { return lines(many); });
  const Outcome b = big.get(), sm = small.get();
  const std::string wrote = "brought it, checked it, wrote it. ";
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.out.find(wrote), std::string::npos) << b.out << b.err;
  EXPECT_EQ(sm.status, 0) << sm.err;
  std::size_t n = 0;
  for (auto at = sm.out.find(wrote); at != std::string::npos; at = sm.out.find(wrote, at + 1)) ++n;
  EXPECT_EQ(n, std::size_t{kSmall}) << sm.out << sm.err;

  Outcome out = lines("carry big to out\n");
  ASSERT_EQ(out.status, 0) << out.err;
  auto got = files(tmp / "out");
  ASSERT_EQ(got.size(), std::size_t{kFiles}) << out.out << out.err;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(got["f" + std::to_string(i)], std::string(std::size_t{2} << 20, char('a' + i))) << i;
  }
  for (const auto& e : fs::recursive_directory_iterator(tmp / "L")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
  }
}

// What killed runs left in the ledgers folder, the seats folder and the library goes at the
// next opening of the vault where its owner's lock is free: a making's folder (its descriptor
// holds the sealed root key), a carrying's copy, a bring's staging folder and temporary file.
// A staging folder still being made (no lock file yet, and young) stays.
TEST_F(Content, AnOpeningSweepsWhatKilledRunsLeft) {
  const std::string made = support::MakeVault(tmp / "v", kPass, {"open a new ledger named home"});
  const std::string anchor = after(made, "its anchor is ");
  ASSERT_FALSE(anchor.empty()) << made;
  const std::string library = tmp / ("L/vask/" + anchor);
  fs::create_directories(library);
  fs::create_directories(tmp / "v/Mount");
  const std::vector<std::string> dead = {
      tmp / "v/ledgers/.vask-tmp-killedmaking",
      tmp / "v/Mount/.vask-tmp-killedcarry",
      library + "/.vask-tmp-killedbring",
  };
  for (const std::string& d : dead) {
    put(d + "/.vask/lock", "");
    put(d + "/vask.json", "{}");
  }
  put(library + "/.vask-tmp-killedfile", "half a blob");
  const std::string young = library + "/.vask-tmp-beingmade";
  fs::create_directories(young);

  Outcome o = lines("see the ledgers\n");
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& d : dead) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_FALSE(fs::exists(library + "/.vask-tmp-killedfile"));
  EXPECT_TRUE(fs::exists(young));
}

// Blobs that no event names (a bring killed or refused after storing them) are told by "see
// the ledgers", with how much they hold and where; a brought file and a brought folder's
// tree and files are named and not counted.
TEST_F(Content, SeeingTheLedgersTellsOfBlobsNoEventNames) {
  put(tmp / "report.md", "a report");
  put(tmp / "docs/a.txt", "aaa");
  put(tmp / "docs/sub/b.txt", "bb");
  const std::string made =
      support::MakeVault(tmp / "v", kPass,
                         {"open a new ledger named home", "bring " + tmp / "report.md" + " to r",
                          "bring " + tmp / "docs" + " to d"},
                         "", tmp / "L");
  const std::string anchor = after(made, "its anchor is ");
  ASSERT_FALSE(anchor.empty()) << made;
  Outcome clean = lines("see the ledgers\n");
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out.find("no event of"), std::string::npos) << clean.out;

  const std::string root = tmp / ("L/vask/" + anchor);
  put(root + "/ab/" + std::string(62, '1') + ".bin", std::string(1000, 'x'));
  put(root + "/cd/" + std::string(62, '2') + ".txt", std::string(24, 'y'));
  Outcome o = lines("see the ledgers\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("   (the library holds 2 blobs, "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("that no event of home names, left by brings that were killed or "
                       "refused: ab/" +
                       std::string(62, '1') + ".bin, cd/" + std::string(62, '2') +
                       ".txt in L/vask/" + anchor + ". Nothing needs them"),
            std::string::npos)
      << o.out;
}

TEST_F(Content, ALibraryAmongTheLedgersIsRefused) {
  put(tmp / "report.md", "x");
  support::MakeVault(tmp / "v", kPass, {"open a new ledger named home"});
  Command c;
  c.args = {"-library", "v/ledgers", "v", "-c", "bring report.md to docs"};
  c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
  c.dir = tmp.path();
  Outcome o = run(c);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("no — the library does not sit inside the ledgers\n"), std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(tmp / "v/ledgers/vask"));
}

}  // namespace
}  // namespace vask::e2e
