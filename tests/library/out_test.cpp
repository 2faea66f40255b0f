// Files carried out through a folder on the disk it is given.
#include "library/out.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/memdisk.h"
#include "base/temporaries.h"
#include "library/staging.h"
#include "support/disk.h"
#include "support/tempdir.h"

namespace vask::library {
namespace {

void put(Disk& disk, const std::string& path, const std::string& text) {
  auto w = disk.Create(path);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(AsBytes(text)));
  ASSERT_TRUE((*w)->Close());
}

// Carried files are put in place through folders held open: a link at a folder's name stops
// the carry there, a link at a file's name is replaced, never written through.
TEST(OutFolder, CarriedFilesNeverGoThroughALink) {
  MemDisk d;
  put(d, "/victim", "keep me");
  ASSERT_TRUE(MakeDirs(d, "/elsewhere"));
  ASSERT_TRUE(MakeDirs(d, "/out"));
  ASSERT_TRUE(d.Symlink("/victim", "/out/top"));
  ASSERT_TRUE(d.Symlink("/elsewhere", "/out/sub"));
  auto out = outFolder::Open(d, "/out");
  ASSERT_TRUE(out) << out.error().Text();
  for (auto [rel, text] : {std::pair{"a/b/c", "deep"}, {"top", "t"}, {"sub/x", "no"}}) {
    auto kept = out->Write(rel, [&](const chunkSink& sink) -> Result<bool> {
      VASK_CHECK(sink(AsBytes(std::string(text))));
      return true;
    });
    ASSERT_TRUE(kept && *kept) << rel;
  }
  auto done = out->Commit();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text(), "/out/sub is not a folder");
  auto read = [&](const std::string& path) {
    auto b = d.ReadAll(path, 100);
    return b ? std::string(b->begin(), b->end()) : b.error().Text();
  };
  EXPECT_EQ(read("/out/a/b/c"), "deep");
  EXPECT_EQ(read("/out/top"), "t");
  EXPECT_EQ(read("/victim"), "keep me");
  EXPECT_EQ(d.List("/elsewhere").value(), std::vector<std::string>{});
  EXPECT_EQ(d.List("/out").value(), (std::vector<std::string>{"a", "sub", "top"}));
}

// A file not kept leaves nothing; one kept is put out on the disk given, and nothing reaches
// the machine's own disk.
TEST(OutFolder, WritesOnlyOnTheDiskItIsGiven) {
  MemDisk d;
  const std::string dest = "/vask-library-test/out";
  ASSERT_TRUE(MakeDirs(d, dest));
  auto out = outFolder::Open(d, dest);
  ASSERT_TRUE(out) << out.error().Text();
  auto dropped = out->Write("dropped", [](const chunkSink& sink) -> Result<bool> {
    VASK_CHECK(sink(AsBytes(std::string("half"))));
    return false;
  });
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  auto kept = out->Write("in/kept", [](const chunkSink& sink) -> Result<bool> {
    VASK_CHECK(sink(AsBytes(std::string("whole"))));
    return true;
  });
  ASSERT_TRUE(kept && *kept);
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(d.List(dest).value(), std::vector<std::string>{"in"});
  auto b = d.ReadAll(dest + "/in/kept", 100);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(std::string(b->begin(), b->end()), "whole");
  EXPECT_FALSE(TestDisk().Lstat("/vask-library-test").has_value());
  // A folder that is only on the disk in memory cannot be opened on the real one.
  EXPECT_FALSE(outFolder::Open(TestDisk(), dest).has_value());
}

// Another session's sweep of the destination, run while more files are staged than stay open,
// leaves them all to be put in place; the staging folder goes at the end.
TEST(OutFolder, AnotherSessionsSweepLeavesStagedFilesAlone) {
  support::TempDir tmp("vask-library-test");
  const std::string dest = tmp.path();
  auto out = outFolder::Open(TestDisk(), dest);
  ASSERT_TRUE(out) << out.error().Text();
  for (std::size_t i = 0; i < kFlushEach + 3; ++i) {
    auto kept = out->Write(Sprintf("f%d", i), [&](const chunkSink& sink) -> Result<bool> {
      VASK_CHECK(sink(AsBytes(Sprintf("file %d", i))));
      return true;
    });
    ASSERT_TRUE(kept && *kept) << i;
  }
  EXPECT_EQ(SweepTemporaries(TestDisk(), dest, std::string(kStageLock), std::chrono::seconds(0)),
            0u);
  auto done = out->Commit();
  ASSERT_TRUE(done) << done.error().Text();
  std::vector<std::string> names = TestDisk().List(dest).value();
  ASSERT_EQ(names.size(), kFlushEach + 3) << Sprintf("%v", names.size());
  for (std::size_t i = 0; i < kFlushEach + 3; ++i) {
    auto b = TestDisk().ReadAll(dest + Sprintf("/f%d", i), 100);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(std::string(b->begin(), b->end()), Sprintf("file %d", i));
  }
}

}  // namespace
}  // namespace vask::library
