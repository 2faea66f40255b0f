// A vault kept through a session in the test's own process, as the program keeps one, with
// carriers made at a low PBKDF2 round count: every later opening of them, by the test or by a
// child vask-shell, costs little. Tests whose subject is not the key derivation (nor the
// passphrase, nor making a vault through the gate) make their vaults with it, then drive the
// built program over them:
//
//   std::string out = support::MakeVault(vault(), kPass,
//                                        {"open a new ledger named home", "write at a: b",
//                                        "write"});
//   Outcome o = run(...);  // the child opens "home" cheaply
//
// Header only: a test that includes it links vask_shell.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "shell/grammar.h"
#include "shell/ops.h"
#include "shell/session.h"
#include "support/disk.h"

namespace vask::support {

// The PBKDF2 round count of the carriers tests make (the program's own is 600000).
inline constexpr std::int64_t kTestRounds = 1000;

// A session over the vault folder `path` (made when its first ledger is), with the seats
// folder and the library given (or none): carriers it makes cost kTestRounds, its side
// remarks go to `notes`. For a test's own fixture:
//   struct House {
//     House() : s(support::TestSession(t.path, "pw", notes, t.path + "/Mount")) {}
//     TempDir t; std::ostringstream notes; session s;
//   };
// Its files are reached through `disk`: the machine's own unless a test hands it a double.
inline shell::session TestSession(std::string path, std::string_view pass, std::ostream& notes,
                                  std::string mount = "", std::string library = "",
                                  Disk& disk = TestDisk()) {
  shell::session s = shell::newSession(disk, std::move(path), std::move(mount), std::move(library),
                                       crypto::Secret(pass));
  s.rounds = kTestRounds;
  s.notes = &notes;
  return s;
}

// A TestSession and its notes, with the line surface's way of saying a sentence.
struct Vault {
  Vault(std::string path, std::string_view pass, std::string mount = "", std::string library = "")
      : s(TestSession(std::move(path), pass, notes, std::move(mount), std::move(library))) {}
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // One sentence as the line surface says it: the reply, or "no — " and the error.
  std::string say(std::string_view line) {
    auto parsed = shell::parse(line);
    if (!parsed) return "no — " + parsed.error().Text();
    auto reply = shell::execute(s, *parsed);
    if (!reply) return "no — " + reply.error().Text();
    return *reply;
  }
  // Says each line in turn, failing the test at a refusal; gives the replies, each followed by
  // a newline, as the program shows them on standard output.
  std::string sayAll(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
      std::string reply = say(line);
      EXPECT_FALSE(reply.starts_with("no — ")) << line << ": " << reply;
      out += reply + "\n";
    }
    return out;
  }
  // Closes every open ledger, as leaving does, so that another process finds them as left.
  void close() {
    auto closed = shell::closeAll(s);
    EXPECT_TRUE(closed) << closed.error().Text();
  }

  std::ostringstream notes;
  shell::session s;
};

// Makes the vault at `path` by saying the lines in a session of this process (the first of them
// usually "open a new ledger named ..."), then closes it; gives the replies as sayAll does.
inline std::string MakeVault(const std::string& path, std::string_view pass,
                             const std::vector<std::string>& lines, const std::string& mount = "",
                             const std::string& library = "") {
  Vault v(path, pass, mount, library);
  std::string out = v.sayAll(lines);
  v.close();
  return out;
}

}  // namespace vask::support
