// The built vask-shell on a pseudo-terminal: the passphrase is asked on the terminal with
// echo off, the line surface greets and prompts, and "go" leaves with status 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/pty.h"

namespace vask::e2e {
namespace {

// A child process on the slave side of a pseudo-terminal (tests/support).
using Terminal = support::Pty;

TEST(Terminal, AsksThePassphraseHiddenThenGreetsAndLeaves) {
  TempDir t;
  const std::string pass = "tty-Only-Passphrase";
  {
    // On a terminal the gate makes the vault; -plain then gives the line surface.
    Terminal term(t.path(), {"-plain", "v"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.waitFor("Make it, and your Vask in it? [y/N] ")) << term.seen();
    term.type("y\n");
    ASSERT_TRUE(term.waitFor("how much room do you set aside for it?")) << term.seen();
    term.type("\n");
    ASSERT_TRUE(term.waitFor("choose a passphrase — there is no recovery without it: "))
        << term.seen();
    term.type(pass + "\n");
    ASSERT_TRUE(term.waitFor("the same passphrase again: ")) << term.seen();
    term.type(pass + "\n");
    ASSERT_TRUE(term.waitFor("the name of your first ledger: ")) << term.seen();
    term.type("home\n");
    ASSERT_TRUE(term.waitFor("vask — your event ledger.  vault: " + t.path() + "/v"))
        << term.seen();
    ASSERT_TRUE(term.waitFor("\"?\" lists the sentences. \"go\" leaves.")) << term.seen();
    ASSERT_TRUE(term.waitFor("? ")) << term.seen();
    term.type("see the ledger\n");
    ASSERT_TRUE(term.waitFor("1 event, 1 head, all verified.")) << term.seen();
    term.type("go\n");
    ASSERT_TRUE(term.waitFor("gone. The ledger is closed, everything where it was."))
        << term.seen();
    EXPECT_EQ(term.wait(), 0) << term.seen();
    // Echo was off while the passphrase was typed.
    EXPECT_EQ(term.seen().find(pass), std::string::npos) << term.seen();
  }
  // The passphrase typed on the terminal is the one that seals the ledger.
  Command c;
  c.args = {t / "v", "-c", "see the ledger"};
  c.env = {{"VASK_PASSPHRASE", pass}};
  Outcome o = run(c);
  EXPECT_EQ(o.out, "1 event, 1 head, all verified.\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace vask::e2e
