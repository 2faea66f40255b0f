#include "crypto/secret.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace vask::crypto {
namespace {

// The flags /proc/self/smaps gives the mapping that holds the address ("dd": left out of core
// dumps, "lo": locked), or "" when no mapping holds it.
std::string flagsAt(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line + " ";
    }
  }
  return "";
}

// Whether any page of the address is mapped in this process.
bool mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  unsigned char v = 0;
  return ::mincore(start, 1, &v) == 0 || errno != ENOMEM;
}

TEST(Secret, LivesInGuardedMemoryLeftOutOfDumps) {
  const SecretUse before = LiveSecrets();
  Secret s(std::string_view("zebra-quokka-4711"));
  EXPECT_EQ(s.Text(), "zebra-quokka-4711");
  std::string flags = flagsAt(s.data());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
  // Locked, where the memory-lock limit leaves room for it. The sanitizer build's runtime
  // turns mlock into a call that does nothing, so it is not looked for there.
#ifndef VASK_DUMPABLE
  rlimit lock{};
  if (::getrlimit(RLIMIT_MEMLOCK, &lock) == 0 && lock.rlim_cur >= 1 << 20) {
    EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
  }
#endif
  // Overrunning it faults: the secret ends where a guard page that nobody may touch begins.
  std::string guard = flagsAt(s.data() + s.size());
  EXPECT_NE(guard, "");
  EXPECT_EQ(guard.find(" rd "), std::string::npos) << guard;
  const SecretUse now = LiveSecrets();
  EXPECT_EQ(now.count, before.count + 1);
  EXPECT_EQ(now.bytes, before.bytes + 17);
  EXPECT_EQ(now.pages, before.pages + 1);
}

TEST(Secret, CopiesGoThroughSecureMemoryAndMovesDoNot) {
  const SecretUse before = LiveSecrets();
  Secret a(std::string_view("master key bytes"));
  Secret b = a;
  EXPECT_NE(b.data(), a.data());
  EXPECT_EQ(b.Text(), a.Text());
  EXPECT_NE(flagsAt(b.data()).find(" dd "), std::string::npos);
  Secret c;
  c = b;
  EXPECT_NE(c.data(), b.data());
  EXPECT_NE(flagsAt(c.data()).find(" dd "), std::string::npos);
  EXPECT_EQ(LiveSecrets().count, before.count + 3);
  const std::uint8_t* where = a.data();
  Secret d = std::move(a);
  EXPECT_EQ(d.data(), where);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(LiveSecrets().count, before.count + 3);
  Secret first = d.First(6);
  EXPECT_EQ(first.Text(), "master");
  EXPECT_NE(flagsAt(first.data()).find(" dd "), std::string::npos);
}

TEST(Secret, FreedMemoryIsWipedAndGone) {
  const SecretUse before = LiveSecrets();
  const std::uint8_t* where = nullptr;
  {
    Secret s(std::string_view("hunter2"));
    where = s.data();
    ASSERT_TRUE(mapped(where));
  }
  // Wiped by the allocator, then unmapped: no byte of it is left anywhere in the process.
  EXPECT_FALSE(mapped(where));
  Secret s(std::string_view("another"));
  where = s.data();
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_FALSE(mapped(where));
  // Replacing a secret frees the old one.
  Secret r(std::string_view("old"));
  where = r.data();
  r = Secret(std::string_view("new"));
  EXPECT_FALSE(mapped(where));
  EXPECT_EQ(r.Text(), "new");
  r.Clear();
  EXPECT_EQ(LiveSecrets().count, before.count);
  EXPECT_EQ(LiveSecrets().pages, before.pages);
}

TEST(Secret, SizesAndZeroes) {
  Secret z(5000);
  ASSERT_EQ(z.size(), 5000u);
  for (std::size_t i = 0; i < z.size(); ++i) ASSERT_EQ(z.data()[i], 0) << i;
  EXPECT_TRUE(Secret().empty());
  EXPECT_TRUE(Secret(std::size_t{0}).empty());
  EXPECT_TRUE(Secret(std::string_view()).empty());
  Secret copy = Secret();
  EXPECT_TRUE(copy.empty());
}

// In a child of its own (the test process itself stays dumpable): afterwards the process
// reports itself not dumpable, and its core files, soft and hard, are limited to nought.
TEST(KeepMemoryPrivate, NoCoreAndNotDumpable) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    if (::prctl(PR_GET_DUMPABLE) != 1) ::_exit(10);
    if (!KeepMemoryPrivate()) ::_exit(11);
    if (::prctl(PR_GET_DUMPABLE) != 0) ::_exit(12);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      ::_exit(13);
    }
    std::ifstream status("/proc/self/status");
    ::_exit(status ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vask::crypto
