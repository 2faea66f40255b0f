// Seats through the built vask-shell with -mount: carrying a ledger to a berth, the berth's
// declaration, a mirror opened read-only, bringing the berth back after events were written on
// both sides, reconciling, and a carry killed part-way. Events "written elsewhere" on the berth
// are made with the carrier library and the ledger's own key, as another holder of the
// passphrase would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "e2e/harness.h"
#include "event/event.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "s3cret-Horse-Batt3ry";
const std::string kTwoHeads =
    "new from them, 1 from us; all accepted. Two open heads — say \"reconcile\" to make them "
    "one.\n";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every file under the folder and its bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    files[rel] = e.is_directory() ? "/" : readAll(e.path());
  }
  return files;
}

std::string lastID(const std::string& text, const std::string& before) {
  std::smatch m;
  std::regex re(before + "([0-9a-f]{64})");
  if (!std::regex_search(text, m, re)) return "";
  return m[1];
}

carrier::Carrier openCarrier(const std::string& dir) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, TestDisk()), kPass);
  EXPECT_TRUE(c.has_value()) << dir << ": " << c.error().Text();
  return std::move(*c);
}

class Seats : public ::testing::Test {
 protected:
  Seats() { fs::create_directories(mount()); }
  std::string vault() const { return tmp / "v"; }
  std::string mount() const { return tmp / "M"; }
  std::string seat(const std::string& name) const { return mount() + "/" + name; }
  std::string homeDir() const { return vault() + "/ledgers/home"; }
  Command command(std::vector<std::string> args, std::string in = "") const {
    Command c;
    c.args = {vault(), "-mount", mount()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
    c.in = std::move(in);
    c.dir = tmp.path();
    return c;
  }
  Outcome lines(const std::string& in) { return run(command({}, in)); }
  Outcome one(const std::string& sentence) { return run(command({"-c", sentence})); }
  // The ledger's root key, read from the home carrier.
  crypto::Secret rootKey() {
    carrier::Carrier c = openCarrier(homeDir());
    auto k = c.Secret("root");
    EXPECT_TRUE(k.has_value());
    return k ? *k : crypto::Secret();
  }
  // A note written on the berth elsewhere: stored there and "main" moved to it.
  std::string writeOnBerth(const crypto::Secret& key, const std::string& text) {
    carrier::Carrier c = openCarrier(seat("stick"));
    auto parent = c.Ref("main");
    event::Event e;
    e.Carrier = c.Anchor();
    e.Parents = {**parent};
    e.Address = "away";
    e.Verb = "note";
    e.Payload = ToBytes(text);
    auto s = event::SignFresh(e, key);
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(c.Put(s->Raw).has_value());
    EXPECT_TRUE(c.SetRef("main", s->ID).has_value());
    return s->ID.String();
  }
  TempDir tmp;
};

TEST_F(Seats, TheRoundTrip) {
  const std::string anchor =
      lastID(support::MakeVault(
                 vault(), kPass,
                 {"open a new ledger named home", "write at notes/today: hello", "write"}, mount()),
             "its anchor is ");
  ASSERT_EQ(anchor.size(), 64u);

  // Carry: the reply, the note, the declaration byte for byte.
  Outcome o = one("carry the ledger to " + seat("stick"));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "carried; a whole copy at " + seat("stick") +
                       ". The keys did not go — writing there needs a new entrusting.\n");
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "(went: 2 events, the branches and the berth's declaration; did not go: any key)\n");
  EXPECT_EQ(readAll(seat("stick") + "/seat.json"),
            "{\n \"anchor\": \"" + anchor +
                "\",\n \"kind\": \"berth\",\n \"ruling\": \"carry the ledger to " + seat("stick") +
                "\"\n}\n");
  EXPECT_EQ(fs::status(seat("stick") + "/seat.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& [name, bytes] : snapshot(seat("stick"))) {
    EXPECT_EQ(bytes.find(kPass), std::string::npos) << name;
  }
  o = one("carry the ledger to " + seat("stick"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "(opened the ledger home)\nno — there is something at " + seat("stick") +
                       "; I will not write over it\n");

  // The berth is not opened as a ledger; unchanged, it brings nothing back.
  o = one("open the ledger stick");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "no — seat stick is a berth of your own ledger, not a mirror; say \"bring the "
            "returned ledger\"\n");
  o = one("bring the returned ledger");
  EXPECT_EQ(o.out, "0 events new from them, 0 from us; all accepted. 1 head.\n");
  o = one("reconcile");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "(opened the ledger home)\nno — there is nothing left to reconcile\n");

  // One side: written on the berth while nothing was written at home.
  crypto::Secret key = rootKey();
  writeOnBerth(key, "first away");
  o = one("bring the returned ledger");
  EXPECT_EQ(o.out, "1 event new from them, 0 from us; all accepted. 1 head.\n");

  // Both sides: the reunion names both heads on both carriers.
  writeOnBerth(key, "second away");
  o = lines("write at notes/home: here\nwrite\ngo\n");
  ASSERT_EQ(o.status, 0) << o.err;
  o = one("bring the returned ledger");
  EXPECT_EQ(o.out, "1 event " + kTwoHeads);
  std::map<std::string, carrier::ID> homeRefs, berthRefs;
  homeRefs = *openCarrier(homeDir()).Refs();
  berthRefs = *openCarrier(seat("stick")).Refs();
  EXPECT_EQ(homeRefs.size(), 2u);
  EXPECT_TRUE(homeRefs.contains("main") && homeRefs.contains("main-2"));
  EXPECT_EQ(homeRefs, berthRefs);

  // The pending merge lives in one session: bring it back again, then reconcile.
  o = lines("bring the returned ledger\nreconcile\nsee the ledger\nread away\n");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string merge = lastID(o.out, "neither won\\. ");
  ASSERT_EQ(merge.size(), 64u) << o.out;
  EXPECT_TRUE(o.out.starts_with("0 events new from them, 0 from us; all accepted. Two open heads"))
      << o.out;
  EXPECT_NE(o.out.find("\n6 events, 1 head, all verified.\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("2 events at away.\n"), std::string::npos) << o.out;

  // Both carriers: the same accepted events, one head, "main" naming the merge.
  std::vector<std::string> ids[2];
  int side = 0;
  for (const std::string& dir : {homeDir(), seat("stick")}) {
    carrier::Carrier c = openCarrier(dir);
    EXPECT_EQ(c.Ref("main")->value().String(), merge) << dir;
    EXPECT_TRUE(c.Each([&](const carrier::ID& id, ByteView) -> Status {
      ids[side].push_back(id.String());
      return {};
    }));
    std::sort(ids[side].begin(), ids[side].end());
    ++side;
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 6u);
  o = one("see the ledger");
  EXPECT_EQ(o.out, "6 events, 1 head, all verified.\n");
}

TEST_F(Seats, MirrorsAndTheSeatLines) {
  const std::string theirs =
      lastID(support::MakeVault(vault(), kPass,
                                {"open a new ledger named theirs", "open a new ledger named home",
                                 "open the ledger theirs", "carry the ledger to " + seat("m"),
                                 "open the ledger home", "carry the ledger to " + seat("stick")},
                                mount()),
             "its anchor is ");
  // The copy of "theirs" is declared a mirror; the ledger folder goes away.
  std::ofstream(seat("m") + "/seat.json") << R"({"kind":"mirror","ruling":"read only"})";
  fs::remove_all(vault() + "/ledgers/theirs");
  fs::create_directories(seat("odd\x1b[2J"));

  Outcome o = lines("open the ledger m\nread vask\nwrite at a: b\nsee the ledgers\n");
  EXPECT_NE(o.out.find("1 event at vask.\n"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("no — \"m\" is a mirror — somebody else's ledger. It can be read from, "
                       "not written to\n"),
            std::string::npos)
      << o.err;
  const std::string seatsLines =
      "— seat m · anchor " + theirs.substr(0, 8) + " · mirror · ruling: read only\n" +
      "— seat odd\\x1b[2J · anchor  · undeclared · ruling: —\n" + "— seat stick · anchor ";
  EXPECT_NE(o.out.find(seatsLines), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" · berth · ruling: carry the ledger to " + seat("stick") +
                       "\nthe names belong to this house; the identity is the anchor.\n"),
            std::string::npos)
      << o.out;

  // Reunion walks the seats: the mirror and the undeclared one are noted, the berth united.
  o = one("bring the returned ledger");
  EXPECT_EQ(o.out, "0 events new from them, 0 from us; all accepted. 1 head.\n");
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "(seat m is a mirror; read-only, never made one with this)\n"
            "(seat odd\\x1b[2J has not declared itself; I will not touch it)\n");
}

// Written at home between the reunion and the reconcile: still there after leaving.
TEST_F(Seats, AHomeNoteBetweenReunionAndReconcile) {
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "carry the ledger to " + seat("stick")},
                     mount());
  writeOnBerth(rootKey(), "away");
  Outcome o = lines(
      "write at notes/one: first\nwrite\nbring the returned ledger\nwrite at notes/late: x\n"
      "write\nreconcile\ngo\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("1 event " + kTwoHeads), std::string::npos) << o.out;
  o = lines("read notes/late\nsee the ledger\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("1 event at notes/late.\n5 events, 2 heads, all verified.\n"),
            std::string::npos)
      << o.out;
}

// A reunion that fails before changing anything (the berth was taken out of its seat) keeps
// the merge that an earlier one left waiting: "reconcile" still joins the two heads.
TEST_F(Seats, AFailedReunionKeepsTheWaitingMerge) {
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "carry the ledger to " + seat("stick"),
                      "write at notes/one: first", "write"},
                     mount());
  Outcome o;
  writeOnBerth(rootKey(), "away");
  const std::string fifo = tmp / "in", done = tmp / "done";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feed([&] {
    std::ofstream in(fifo);
    // A copy carried after the reunion tells, once its declaration is there, that the
    // reunion is over.
    in << "bring the returned ledger\ncarry the ledger to " << done << std::endl;
    for (int i = 0; i < 12000 && !fs::exists(done + "/seat.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::rename(seat("stick"), tmp / "elsewhere");
    in << "bring the returned ledger\nreconcile\ngo" << std::endl;
  });
  Command c = command({});
  c.inputFile = fifo;
  o = run(c);
  feed.join();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("1 event " + kTwoHeads), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("no — no berth of this ledger is among the seats\n"), std::string::npos)
      << o.err;
  const std::string merge = lastID(o.out, "they met; neither was erased and neither won\\. ");
  EXPECT_EQ(merge.size(), 64u) << o.out << o.err;
  o = lines("see the ledger\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("4 events, 1 head, all verified.\n"), std::string::npos) << o.out;
}

// Written on the berth between the reunion and the reconcile, while the session waits for its
// next line: the berth's branches are not moved off it.
TEST_F(Seats, ABerthNoteBetweenReunionAndReconcile) {
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "carry the ledger to " + seat("stick"),
                      "write at notes/one: first", "write"},
                     mount());
  Outcome o;
  crypto::Secret key = rootKey();
  writeOnBerth(key, "away");
  const std::string fifo = tmp / "in";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string late;
  std::thread feed([&] {
    std::ofstream in(fifo);
    in << "bring the returned ledger" << std::endl;
    // The reunion has named both heads on the berth once it holds two references.
    auto refs = [&] {
      std::error_code ec;
      auto it = fs::recursive_directory_iterator(seat("stick") + "/.vask/refs", ec);
      return ec ? 0 : std::count_if(fs::begin(it), fs::end(it), [](const auto& e) {
        return e.is_regular_file();
      });
    };
    for (int i = 0; i < 6000 && refs() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    late = writeOnBerth(key, "late");
    in << "reconcile\ngo" << std::endl;
  });
  Command c = command({});
  c.inputFile = fifo;
  o = run(c);
  feed.join();
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string merge = lastID(o.out, "neither won\\. ");
  ASSERT_EQ(merge.size(), 64u) << o.out;

  carrier::Carrier b = openCarrier(seat("stick"));
  auto refs = *b.Refs();
  EXPECT_EQ(refs.at("main").String(), late);
  // main-2 names a head of the reunion; main-0 and main-1 and the first free name the merge.
  EXPECT_EQ(refs.size(), 5u);
  for (const char* name : {"main-0", "main-1", "main-3"}) {
    EXPECT_EQ(refs[name].String(), merge) << name;
  }
  EXPECT_TRUE(b.Get(refs["main"]).has_value());
  EXPECT_TRUE(b.Get(refs["main-3"]).has_value());
}

// A carry killed part-way leaves the source as it was and nothing at its place: only a
// temporary folder beside it, which is no seat and which the next carrying there sweeps.
TEST_F(Seats, AnInterruptedCarryLeavesTheSourceUntouched) {
  support::MakeVault(vault(), kPass, {"open a new ledger named home"}, mount());
  constexpr int kEvents = 1000;
  {
    carrier::Carrier c = openCarrier(homeDir());
    crypto::Secret key = *c.Secret("root");
    carrier::ID head = c.Ref("main")->value();
    for (int i = 0; i < kEvents; ++i) {
      event::Event e;
      e.Carrier = c.Anchor();
      e.Parents = {head};
      e.Address = "bulk";
      e.Verb = "note";
      e.Payload = ToBytes(std::string(200, 'a' + i % 26));
      auto s = event::SignFresh(e, key);
      ASSERT_TRUE(s && c.Put(s->Raw));
      head = s->ID;
    }
    ASSERT_TRUE(c.SetRef("main", head));
  }
  const auto before = snapshot(homeDir());

  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1}) ::dup2(null, fd);
    int err = ::open((tmp / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(err, 2);
    std::string env = "VASK_PASSPHRASE=" + kPass;
    std::string v = vault(), m = mount(), sentence = "carry the ledger to " + seat("stick");
    const char* argv[] = {kShell.c_str(), v.c_str(),        "-mount", m.c_str(),
                          "-c",           sentence.c_str(), nullptr};
    const char* envp[] = {env.c_str(), nullptr};
    ::execve(kShell.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Killed once a good part of the objects is copied, well before the end.
  auto copied = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mount(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().parent_path().parent_path().filename() == "objects")
        ++n;
    }
    return n;
  };
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 6000 && copied() < kEvents / 3; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(exited) << "the carry ended before it could be interrupted: " << status << " "
                       << copied() << " " << readAll(tmp / "err");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(seat("stick")));

  EXPECT_EQ(snapshot(homeDir()), before);
  Outcome o = one("see the ledger");
  EXPECT_EQ(o.out, std::to_string(kEvents + 1) + " events, 1 head, all verified.\n");
  o = one("see the ledgers");
  EXPECT_EQ(o.out.find("seat"), std::string::npos) << o.out;
  o = one("bring the returned ledger");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "no — no berth of this ledger is among the seats\n");
  // The retry finds the place free and sweeps the dead carrying's temporary folder.
  o = one("carry the ledger to " + seat("stick"));
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mount())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"stick"});
}

// A reunion that a failing disk stops part-way keeps nothing it refused: after every failure
// in turn, either the reply was a refusal and the next reunion brings and gives everything as
// if none had been tried, or it said what came home and the next reunion finishes the rest.
TEST_F(Seats, AStoppedReunionKeepsOnlyWhatItSays) {
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "write at notes/today: hello", "write",
                      "carry the ledger to " + seat("stick")},
                     mount());
  writeOnBerth(rootKey(), "away");
  ASSERT_EQ(lines("write at notes/home: here\nwrite\n").status, 0);
  const std::string pristine = tmp / "pristine";
  fs::create_directories(pristine);
  fs::copy(vault(), pristine + "/v", fs::copy_options::recursive);
  fs::copy(mount(), pristine + "/M", fs::copy_options::recursive);
  int refused = 0;
  // Each run opens two carriers and brings the berth home: a few failures of each kind of
  // step, at home and on the berth.
  for (const std::string step : {"write", "syncdir"}) {
    for (int n = 1; n <= 4; ++n) {
      const std::string at = step + ":" + std::to_string(n);
      SCOPED_TRACE(at);
      fs::remove_all(vault());
      fs::remove_all(mount());
      fs::copy(pristine + "/v", vault(), fs::copy_options::recursive);
      fs::copy(pristine + "/M", mount(), fs::copy_options::recursive);
      Command c = command({"-c", "bring the returned ledger"});
      c.env["VASK_TEST_FAIL_AT"] = at;
      Outcome o = run(c);
      Outcome again = one("bring the returned ledger");
      if (o.status == 0 && o.out.starts_with("1 event new from them")) {
        EXPECT_EQ(again.out,
                  "0 events new from them, 0 from us; all accepted. Two open heads — "
                  "say \"reconcile\" to make them one.\n");
      } else if (o.status == 0) {
        EXPECT_EQ(o.out.rfind("brought 1 event home; none of ours reached the berth (", 0), 0u)
            << o.out;
        EXPECT_EQ(again.out, "0 events " + kTwoHeads);
      } else if (o.err.find("may be recorded") == std::string::npos) {
        ++refused;
        EXPECT_EQ(again.out, "1 event " + kTwoHeads) << o.err;
      }
    }
  }
  EXPECT_GT(refused, 0);
}

// "see the ledgers" offers to clear an undeclared copy of an own ledger only where carrying
// there would clear it: not where its "seat.json" is a FIFO or a link to /dev/zero.
TEST_F(Seats, TheOfferToClearAHalfCarryingIsWhatCarryingDoes) {
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "carry the ledger to " + seat("stick")},
                     mount());
  const std::string decl = seat("stick") + "/seat.json";
  const std::string offer = "\"carry the ledger to " + seat("stick") + "\" with it open clears it";
  struct Case {
    const char* name;
    int kind;  // 0: no seat.json, 1: a FIFO, 2: a link to /dev/zero
  };
  const Case cases[] = {{"a FIFO", 1}, {"a link to /dev/zero", 2}, {"no seat.json", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(decl);
    if (k.kind == 1) ASSERT_EQ(::mkfifo(decl.c_str(), 0600), 0);
    if (k.kind == 2) fs::create_symlink("/dev/zero", decl);
    Outcome seen = one("see the ledgers");
    Outcome carried = one("carry the ledger to " + seat("stick"));
    const bool offered = seen.out.find(offer) != std::string::npos;
    EXPECT_EQ(offered, k.kind == 0) << seen.out;
    EXPECT_EQ(carried.status == 0, offered) << carried.err;
  }
}

}  // namespace
}  // namespace vask::e2e
