#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/faultdisk.h"
#include "base/format.h"
#include "carrier/carrier.h"
#include "carrier/peer.h"
#include "carrier/tempdir.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "support/disk.h"

namespace vask::carrier {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;
using Peer = CarrierTestPeer;

constexpr std::string_view kPass = "objects passphrase";

class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FS>(dir.path(), faulty);
    auto made = Carrier::Create(store, kPass, frame::Hash(AsBytes("genesis")), {}, {1000});
    ASSERT_TRUE(made) << made.error().Text();
    c.emplace(std::move(*made));
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  std::string ObjName(const ID& id) const { return *c->ObjectName(id); }
  std::string RefFile(std::string_view b) const { return *c->RefName(b); }
  ino_t Inode(const std::string& name) const {
    struct stat st;
    return ::stat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<ID> EachIDs() {
    std::vector<ID> ids;
    EXPECT_TRUE(c->Each([&](const ID& id, ByteView) -> Status {
      ids.push_back(id);
      return {};
    }));
    return ids;
  }

  // The fixture's carrier lies on `faulty`, which passes every call on until a test arms it.
  FaultDisk faulty{TestDisk()};
  TempDir dir;
  std::shared_ptr<FS> store;
  std::optional<Carrier> c;
};

TEST_F(ObjectsTest, FileNamesAndContentsFollowTheLayout) {
  Bytes data = ToBytes("a frame of some event");
  auto id = c->Put(data);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, frame::Hash(data));

  // Names are the keyed hash of "object:" + ID and "ref:" + branch, computed here from the
  // master key independently of the carrier.
  auto nameKey = crypto::HkdfExpandSha256(Peer::Master(*c), AsBytes("vask/1/names"), 32);
  auto objKey = crypto::HkdfExpandSha256(Peer::Master(*c), AsBytes("vask/1/objects"), 32);
  ASSERT_TRUE(nameKey && objKey);
  Bytes msg = ToBytes("object:");
  msg.insert(msg.end(), id->b.begin(), id->b.end());
  std::string h = Hex(ByteView(crypto::HmacSha256(*nameKey, msg)->data(), 16));
  std::string name = ".vask/objects/" + h.substr(0, 2) + "/" + h.substr(2);
  EXPECT_EQ(ObjName(*id), name);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.vask/objects/[0-9a-f]{2}/[0-9a-f]{30})")));
  Bytes sealed = ReadAll(Path(name));
  EXPECT_EQ(sealed.size(), data.size() + 28);
  auto plain = crypto::OpenAesGcm(*objKey, sealed, AsBytes(name));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, data);

  ASSERT_TRUE(c->SetRef("main", *id));
  std::string rh = Hex(ByteView(crypto::HmacSha256(*nameKey, AsBytes("ref:main"))->data(), 16));
  EXPECT_EQ(RefFile("main"), ".vask/refs/" + rh);
  auto box =
      crypto::OpenAesGcm(*objKey, ReadAll(Path(".vask/refs/" + rh)), AsBytes(".vask/refs/" + rh));
  ASSERT_TRUE(box);
  EXPECT_EQ(AsString(*box), "{\"name\":\"main\",\"id\":\"" + id->String() + "\"}");
}

TEST_F(ObjectsTest, PutGetEach) {
  Bytes a = ToBytes("first"), b = ToBytes("second"), empty;
  auto ia = c->Put(a);
  ASSERT_TRUE(ia);
  ino_t first = Inode(ObjName(*ia));
  auto again = c->Put(a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ia);
  EXPECT_EQ(Inode(ObjName(*ia)), first) << "the second Put writes nothing";
  auto ib = c->Put(b);
  auto ie = c->Put(empty);
  ASSERT_TRUE(ib && ie);

  for (auto [id, want] : {std::pair{*ia, a}, {*ib, b}, {*ie, empty}}) {
    auto got = c->Get(id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  auto missing = c->Get(frame::Hash(AsBytes("never stored")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errNotFound));
  EXPECT_EQ(c->Has(*ia), true);
  EXPECT_EQ(c->Has(frame::Hash(AsBytes("never stored"))), false);

  // Each goes in object-file-name order and hands back verified bytes.
  std::vector<std::pair<std::string, ID>> byName = {
      {ObjName(*ia), *ia}, {ObjName(*ib), *ib}, {ObjName(*ie), *ie}};
  std::sort(byName.begin(), byName.end());
  std::vector<ID> want;
  for (auto& [n, id] : byName) want.push_back(id);
  EXPECT_EQ(EachIDs(), want);

  const Error stop = Error::Sentinel("stop");
  int calls = 0;
  auto st = c->Each([&](const ID&, ByteView) -> Status {
    ++calls;
    return Fail(stop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), stop));
  EXPECT_EQ(calls, 1);
}

TEST_F(ObjectsTest, OversizedObjectsAndFiles) {
  // The largest object whose sealed form still fits the read limit, and one byte more.
  Bytes fits(kObjectLimit - 28, 'f');
  auto id = c->Put(fits);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(c->Get(*id));
  Bytes tooBig(kObjectLimit - 27, 'g');
  auto refused = c->Put(tooBig);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errOverLimit));
  EXPECT_FALSE(fs::exists(Path(ObjName(frame::Hash(tooBig)))));
  EXPECT_EQ(EachIDs().size(), 1u);

  // A file planted over the limit fails with the store's error.
  WriteAll(Path(ObjName(*id)), Bytes(kObjectLimit + 1, 0));
  auto over = c->Get(*id);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), errOverLimit));
  ASSERT_TRUE(c->SetRef("main", *id));
  WriteAll(Path(RefFile("main")), Bytes(kObjectLimit + 1, 0));
  auto refOver = c->Ref("main");
  ASSERT_FALSE(refOver);
  EXPECT_TRUE(Is(refOver.error(), errOverLimit));
}

TEST_F(ObjectsTest, TamperedObjectsAreCaught) {
  auto ia = c->Put(AsBytes("object a"));
  auto ib = c->Put(AsBytes("object b"));
  ASSERT_TRUE(ia && ib);
  std::string na = ObjName(*ia), nb = ObjName(*ib);
  Bytes originalB = ReadAll(Path(nb));

  // An object moved to another object's name does not open there.
  WriteAll(Path(nb), ReadAll(Path(na)));
  auto moved = c->Get(*ib);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), errCorruptObject));
  EXPECT_EQ(moved.error().Text(), "carrier: corrupt object: " + ib->Short());
  auto each = c->Each([](const ID&, ByteView) -> Status { return {}; });
  ASSERT_FALSE(each);
  EXPECT_TRUE(Is(each.error(), errCorruptObject));
  // Each names the first bad file it meets, in listing order; here the only bad one.
  EXPECT_EQ(each.error().Text(), "carrier: corrupt object: " + nb);
  // Put of the same bytes does not repair it.
  auto put = c->Put(AsBytes("object b"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "carrier: corrupt object: " + ib->Short());
  EXPECT_EQ(ReadAll(Path(nb)), ReadAll(Path(na)));

  // Every flipped byte of a sealed object is caught.
  for (std::size_t i = 0; i < originalB.size(); ++i) {
    Bytes t = originalB;
    t[i] ^= 0x80;
    WriteAll(Path(nb), t);
    auto got = c->Get(*ib);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().Text(), "carrier: corrupt object: " + ib->Short());
  }
  // Shorter than a nonce: the bare corrupt-object error under the same wrapping.
  WriteAll(Path(nb), Bytes(11, 1));
  EXPECT_TRUE(Is(c->Get(*ib).error(), errCorruptObject));

  // Bytes sealed under the right name but not matching the ID: a hash mismatch, for Get
  // and Put alike, and "not in its own place" for Each.
  WriteAll(Path(nb), *Peer::Seal(*c, AsBytes("something else"), nb));
  auto mismatch = c->Get(*ib);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), errCorruptObject));
  EXPECT_EQ(mismatch.error().Text(), "carrier: corrupt object: hash mismatch for " + ib->Short());
  auto putMismatch = c->Put(AsBytes("object b"));
  ASSERT_FALSE(putMismatch);
  EXPECT_EQ(putMismatch.error().Text(),
            "carrier: corrupt object: hash mismatch for " + ib->Short());
  auto eachMismatch = c->Each([](const ID&, ByteView) -> Status { return {}; });
  ASSERT_FALSE(eachMismatch);
  EXPECT_EQ(eachMismatch.error().Text(),
            "carrier: corrupt object: object is not in its own place (" + nb + ")");

  WriteAll(Path(nb), originalB);
  EXPECT_TRUE(c->Get(*ib));
}

TEST_F(ObjectsTest, ReadAllGivesWhatGetGivesAndLeavesOutWhatGetRefuses) {
  std::vector<Object> want;
  for (int i = 0; i < 70; ++i) {
    Bytes data = ToBytes("object " + std::to_string(i));
    auto id = c->Put(data);
    ASSERT_TRUE(id) << id.error().Text();
    want.push_back(Object{*id, data});
  }
  std::sort(want.begin(), want.end(), [](const Object& a, const Object& b) { return a.id < b.id; });
  // Left out: a file holding another object's sealed bytes (bound to the other name, they do
  // not open here), bytes sealed under a name that is not their own, a flipped byte, a
  // temporary file, a stray, a FIFO and a link.
  const ID moved = want[3].id, mismatched = want[5].id, flipped = want[8].id;
  WriteAll(Path(ObjName(moved)), ReadAll(Path(ObjName(want[0].id))));
  WriteAll(Path(ObjName(mismatched)), *Peer::Seal(*c, AsBytes("else"), ObjName(mismatched)));
  Bytes f = ReadAll(Path(ObjName(flipped)));
  f[20] ^= 1;
  WriteAll(Path(ObjName(flipped)), f);
  WriteAll(Path(".vask/objects/00/.vask-tmp-123456"), AsBytes("half written"));
  WriteAll(Path(".vask/objects/zz"), AsBytes("stray"));
  fs::create_directories(Path(".vask/objects/ab"));  // no object need have landed there
  ASSERT_EQ(::mkfifo(Path(".vask/objects/ab/pipe").c_str(), 0600), 0);
  fs::create_symlink(Path(ObjName(want[1].id)), Path(".vask/objects/ab/link"));
  std::erase_if(want, [&](const Object& o) {
    return o.id == moved || o.id == mismatched || o.id == flipped;
  });
  // Read alone, and with a prefetch of the same store that read some or all of the files
  // before the keys were at hand (its objects are opened where it read them).
  enum class ahead { none, stopped, finished, otherStore };
  for (ahead mode : {ahead::none, ahead::stopped, ahead::finished, ahead::otherStore})
    for (unsigned threads : {1u, 2u, 8u}) {
      std::optional<Prefetch> pre;
      if (mode == ahead::otherStore) pre.emplace(std::make_shared<FS>(dir.path(), TestDisk()));
      if (mode == ahead::stopped || mode == ahead::finished) pre.emplace(store);
      if (mode == ahead::stopped) pre->Stop();
      if (mode == ahead::finished) pre->Finish();
      std::size_t told = 0;
      auto all = c->ReadAll(
          threads, [&](std::size_t n) { told = std::max(told, n); }, pre ? &*pre : nullptr);
      ASSERT_TRUE(all) << all.error().Text();
      pre.reset();  // the objects stay where they lie, whatever became of the prefetch
      ASSERT_EQ(all->objects.size(), want.size()) << threads;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& got = all->objects[i];
        EXPECT_EQ(got.id, want[i].id) << threads << ", " << i;
        EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), want[i].data) << threads << ", " << i;
        EXPECT_EQ(Bytes(got.data.begin(), got.data.end()), *c->Get(want[i].id))
            << threads << ", " << i;
        auto found = all->Find(want[i].id);
        ASSERT_TRUE(found) << threads << ", " << i;
        EXPECT_EQ(found->data(), got.data.data()) << threads << ", " << i;
      }
      EXPECT_FALSE(all->Find(moved)) << threads;
      EXPECT_EQ(told, 70u + 3u)
          << threads;  // every file listed was read: 70, the stray, pipe, link

      // Read afresh for the IDs alone: the same objects.
      auto intact = c->Intact(threads);
      ASSERT_TRUE(intact) << intact.error().Text();
      ASSERT_EQ(intact->size(), want.size()) << threads;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*intact)[i], want[i].id) << i;
    }
  // A closed carrier reads nothing.
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->ReadAll(2));
  EXPECT_FALSE(c->Intact(2));
}

TEST_F(ObjectsTest, StrayFilesUnderObjects) {
  ASSERT_TRUE(c->Put(AsBytes("object")));
  // A temporary file left by a crash is not an object.
  WriteAll(Path(".vask/objects/00/.vask-tmp-123456"), AsBytes("half written"));
  EXPECT_EQ(EachIDs().size(), 1u);
  // Nor is a file not spelled as an object (a sync engine's temporary or conflict copy).
  for (std::string stray : {".vask/objects/zz", ".vask/objects/00/notes.txt",
                            ".vask/objects/00/.syncthing.x.tmp", ".vask/objects/ab/cd"}) {
    WriteAll(Path(stray), AsBytes("stray"));
    EXPECT_EQ(EachIDs().size(), 1u) << stray;
    fs::remove(Path(stray));
  }
  // One spelled as an object that does not open is damage.
  WriteAll(Path(".vask/objects/ab/" + std::string(30, 'c')), {});
  EXPECT_TRUE(
      Is(c->Each([](const ID&, ByteView) -> Status { return {}; }).error(), errCorruptObject));
}

TEST_F(ObjectsTest, References) {
  ID one = frame::Hash(AsBytes("one")), two = frame::Hash(AsBytes("two"));
  auto none = c->Ref("main");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = c->Refs();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(c->SetRef("main", one));
  ASSERT_TRUE(c->SetRef("main", two));
  ASSERT_TRUE(c->SetRef("main-2", one));
  ASSERT_TRUE(c->SetRef("\xc3\xa9t\xc3\xa9", one));
  auto main = c->Ref("main");
  ASSERT_TRUE(main && main->has_value());
  EXPECT_EQ(**main, two);
  auto refs = c->Refs();
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::map<std::string, ID>{
                       {"main", two}, {"main-2", one}, {"\xc3\xa9t\xc3\xa9", one}}));

  for (std::string bad : {"", "a/b", "a\\b", "/", "bad\xff"}) {
    auto st = c->SetRef(bad, one);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), Sprintf("carrier: bad branch name %q", bad));
  }
  auto ab = c->Ref("a/b");
  ASSERT_TRUE(ab);
  EXPECT_FALSE(ab->has_value());
}

TEST_F(ObjectsTest, TamperedReferencesAreCaught) {
  ID one = frame::Hash(AsBytes("one")), two = frame::Hash(AsBytes("two"));
  ASSERT_TRUE(c->SetRef("main", one));
  ASSERT_TRUE(c->SetRef("dev", two));
  std::string mainFile = RefFile("main"), devFile = RefFile("dev");
  Bytes devOriginal = ReadAll(Path(devFile));

  // A reference moved to another branch's name.
  WriteAll(Path(devFile), ReadAll(Path(mainFile)));
  auto moved = c->Ref("dev");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), errCorruptObject));
  EXPECT_EQ(moved.error().Text(), "carrier: corrupt object");
  auto refs = c->Refs();
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Text(), "carrier: corrupt object: ref " + devFile);

  // Sealed under the right file name but naming another branch.
  WriteAll(
      Path(devFile),
      *Peer::Seal(*c, AsBytes("{\"name\":\"main\",\"id\":\"" + one.String() + "\"}"), devFile));
  EXPECT_EQ(c->Ref("dev").error().Text(), "carrier: corrupt object");
  EXPECT_EQ(c->Refs().error().Text(), "carrier: corrupt object: ref is not in its own place");

  struct Case {
    std::string box;
  } shapes[] = {{"not json"},
                {"{\"name\":\"dev\"}"},
                {"{\"name\":\"dev\",\"id\":\"xyz\"}"},
                {"{\"name\":\"dev\",\"id\":7}"},
                {"[]"}};
  for (const auto& s : shapes) {
    WriteAll(Path(devFile), *Peer::Seal(*c, AsBytes(s.box), devFile));
    auto r = c->Ref("dev");
    ASSERT_FALSE(r) << s.box;
    EXPECT_EQ(r.error().Text(), "carrier: corrupt object") << s.box;
    auto all = c->Refs();
    ASSERT_FALSE(all) << s.box;
    EXPECT_EQ(all.error().Text(), "carrier: corrupt object") << s.box;
  }
  // A flipped byte.
  Bytes flipped = devOriginal;
  flipped[20] ^= 1;
  WriteAll(Path(devFile), flipped);
  EXPECT_TRUE(Is(c->Ref("dev").error(), errCorruptObject));

  // A file under refs not spelled as a reference is not ours (a sync engine's copy or temporary
  // file): it is left out, and a copy of a branch under another name authenticates as it.
  WriteAll(Path(devFile), devOriginal);
  ASSERT_TRUE(c->Refs());
  WriteAll(Path(".vask/refs/stray"), AsBytes("x"));
  WriteAll(Path(devFile + ".sync-conflict-20261217-171500-ABCDEFG"), devOriginal);
  auto kept = c->Refs();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_FALSE(c->BranchAt(".vask/refs/stray", {"main", "dev"}));
  auto copy = c->BranchAt(devFile + ".sync-conflict-20261217-171500-ABCDEFG", {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->branch, "dev");
  EXPECT_EQ(copy->id, two);
  // Renamed past recognition, it is still known by the known branches' names.
  WriteAll(Path(".vask/refs/renamed"), devOriginal);
  EXPECT_FALSE(c->BranchAt(".vask/refs/renamed", {"main"}));
  ASSERT_TRUE(c->BranchAt(".vask/refs/renamed", {"main", "dev"}));
}

TEST_F(ObjectsTest, AnotherCarrierWithTheSameAnchorNamesThingsDifferently) {
  TempDir other;
  auto o = Carrier::Create(std::make_shared<FS>(other.path(), TestDisk()), kPass, c->Anchor(), {},
                           {1000});
  ASSERT_TRUE(o);
  ID id = frame::Hash(AsBytes("same object"));
  EXPECT_NE(*o->ObjectName(id), ObjName(id));
  EXPECT_NE(*o->RefName("main"), RefFile("main"));
  // An object copied from one carrier into the other's place does not open.
  auto put = c->Put(AsBytes("same object"));
  ASSERT_TRUE(put);
  WriteAll(other.path() + "/" + *o->ObjectName(id), ReadAll(Path(ObjName(id))));
  EXPECT_TRUE(Is(o->Get(id).error(), errCorruptObject));
}

TEST_F(ObjectsTest, FailedWritesKeepEarlierFiles) {
  ID one = frame::Hash(AsBytes("one")), two = frame::Hash(AsBytes("two"));
  ASSERT_TRUE(c->SetRef("main", one));
  for (DiskCall failAt : {DiskCall::write, DiskCall::sync, DiskCall::rename}) {
    faulty.Restart();
    faulty.FailAt(failAt, 1, EIO);  // the object
    faulty.FailAt(failAt, 2, EIO);  // the branch
    auto put = c->Put(AsBytes("object " + std::to_string(static_cast<int>(failAt))));
    auto set = c->SetRef("main", two);
    faulty.Restart();
    ASSERT_FALSE(put) << static_cast<int>(failAt);
    ASSERT_FALSE(set) << static_cast<int>(failAt);
    EXPECT_TRUE(EachIDs().empty()) << static_cast<int>(failAt);
    auto main = c->Ref("main");
    ASSERT_TRUE(main && main->has_value());
    EXPECT_EQ(**main, one) << static_cast<int>(failAt);
    for (auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
    }
  }
}

}  // namespace
}  // namespace vask::carrier
