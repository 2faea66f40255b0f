// A writer killed at an arbitrary moment in a stream of Put and SetRef (and descriptor
// rewrites) leaves a carrier that opens and whose every reference names a stored object.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "carrier/carrier.h"
#include "carrier/tempdir.h"
#include "support/disk.h"

namespace vask::carrier {
namespace {

constexpr std::string_view kPass = "crash passphrase";

// Runs in the forked child. It opens the carrier, sends one byte on `ready`, then loops forever
// storing objects and moving branches. Every fifth round it also rewrites the secrets. Each
// failure exits with its own code, so only SIGKILL should stop it.
[[noreturn]] void Writer(const std::string& root, int ready) {
  auto c = Carrier::Open(std::make_shared<FS>(root, TestDisk()), kPass);
  if (!c) ::_exit(3);
  if (::write(ready, "r", 1) != 1) ::_exit(4);
  for (std::uint64_t i = 0;; ++i) {
    // Bodies differ in content and length: round 7 gives "event 7" followed by 207 'x's.
    std::string body = "event " + std::to_string(i) + std::string(200 + i % 500, 'x');
    auto id = c->Put(AsBytes(body));
    if (!id) ::_exit(5);
    if (!c->SetRef("main", *id)) ::_exit(6);
    // i % 3 cycles through side-0, side-1 and side-2, so from round 2 on there are four branches
    // counting "main".
    if (!c->SetRef("side-" + std::to_string(i % 3), *id)) ::_exit(7);
    if (i % 5 == 0) {
      Secrets s;
      s["key:" + std::to_string(i)] = crypto::Secret(Bytes(64, static_cast<std::uint8_t>(i)));
      if (!c->SetSecrets(s, kPass)) ::_exit(8);
    }
  }
}

TEST(CarrierCrash, KilledWriterLeavesAnOpenableConsistentCarrier) {
  std::size_t maxRefs = 0, maxObjects = 0;
  for (int round = 0; round < 8; ++round) {
    testing::TempDir dir;
    {
      Secrets s;
      s["root"] = crypto::Secret(Bytes(64, 0x01));
      auto made = Carrier::Create(std::make_shared<FS>(dir.path(), TestDisk()), kPass,
                                  frame::Hash(AsBytes("g")), s, {1000});
      ASSERT_TRUE(made) << made.error().Text();
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Writer never returns, so the child never runs the parent's code below.
    if (pid == 0) {
      ::close(fds[0]);
      Writer(dir.path(), fds[1]);
    }
    ::close(fds[1]);
    char b = 0;
    // Blocks until the writer has opened the carrier, so the delay below counts from the start of
    // its stream. If the child exits first, read returns 0.
    ssize_t n = ::read(fds[0], &b, 1);
    ::close(fds[0]);
    // Kill at a different point of the stream each round.
    ::usleep(static_cast<useconds_t>(15000 + round * 50000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Checked only after waitpid, so a failed assertion still leaves the child reaped.
    ASSERT_EQ(n, 1) << "the writer never started";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped on its own with status " << WEXITSTATUS(status);

    auto c = Carrier::Open(std::make_shared<FS>(dir.path(), TestDisk()), kPass);
    ASSERT_TRUE(c) << "round " << round << ": " << c.error().Text();
    ASSERT_TRUE(c->Secret("root"));
    auto refs = c->Refs();
    ASSERT_TRUE(refs) << refs.error().Text();
    for (const auto& [branch, id] : *refs) {
      auto got = c->Get(id);
      ASSERT_TRUE(got) << "round " << round << ", branch " << branch << ": " << got.error().Text();
      EXPECT_TRUE(AsString(*got).starts_with("event "));
    }
    std::size_t objects = 0;
    auto each = c->Each([&](const ID&, ByteView) -> Status {
      ++objects;
      return {};
    });
    ASSERT_TRUE(each) << each.error().Text();
    maxRefs = std::max(maxRefs, refs->size());
    maxObjects = std::max(maxObjects, objects);
  }
  // The kills landed in the middle of the stream, not before it began.
  EXPECT_EQ(maxRefs, 4u);
  EXPECT_GT(maxObjects, 1u);
}

}  // namespace
}  // namespace vask::carrier
