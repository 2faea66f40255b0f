/*
 * Tests for the ledger's ID containers. idset values are ordered and never change: add and unionOf
 * return new sets, and same() tells whether two values are the very same set. unionOf hands back
 * one of its inputs whenever that input already holds the other. The interner turns equal sets
 * into the first one it was given. idindex numbers each new ID in the order it is first seen.
 */
#include "ledger/set.h"

#include <gtest/gtest.h>

#include <vector>

#include "ledger/table.h"

namespace vask::ledger {
namespace {

frame::ID Id(std::uint8_t first, std::uint8_t last = 0) {
  frame::ID id;
  id.b[0] = first;
  id.b[31] = last;
  return id;
}

// add returns a new set, so each step reassigns s.
idset Of(std::vector<frame::ID> ids) {
  idset s;
  for (const auto& id : ids) s = s.add(id);
  return s;
}

TEST(IDSet, AddKeepsOrderAndNeverChangesTheOriginal) {
  idset a = Of({Id(5), Id(0x80), Id(1)});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.ids()[0], Id(1));
  EXPECT_EQ(a.ids()[1], Id(5));
  EXPECT_EQ(a.ids()[2], Id(0x80));
  idset b = a.add(Id(0x7f));
  EXPECT_EQ(a.size(), 3u);  // unchanged
  EXPECT_EQ(b.size(), 4u);
  // 0x7f lands at index 2, between 5 and 0x80, so byte 0x80 sorts as unsigned, after 0x7f.
  EXPECT_EQ(b.ids()[2], Id(0x7f));
  EXPECT_TRUE(a.add(Id(5)).same(a));  // already present: the same set
  EXPECT_TRUE(b.contains(Id(0x7f)));
  EXPECT_FALSE(a.contains(Id(0x7f)));
  EXPECT_FALSE(a.contains(Id(5, 1)));
  EXPECT_FALSE(idset().contains(Id(5)));
}

TEST(IDSet, UnionSharesAnInputWheneverItCan) {
  idset empty;
  idset a = Of({Id(1), Id(3)});
  idset b = Of({Id(2), Id(3), Id(4)});
  idset sub = Of({Id(3)});
  EXPECT_TRUE(unionOf(a, empty).same(a));
  EXPECT_TRUE(unionOf(empty, b).same(b));
  EXPECT_TRUE(unionOf(a, a).same(a));
  // sub is inside a, so the union is a itself rather than an equal copy.
  EXPECT_TRUE(unionOf(a, sub).same(a));
  EXPECT_TRUE(unionOf(sub, b).same(b));
  idset u = unionOf(a, b);
  EXPECT_FALSE(u.same(a));
  EXPECT_FALSE(u.same(b));
  EXPECT_EQ(u, Of({Id(1), Id(2), Id(3), Id(4)}));
  EXPECT_EQ(a, Of({Id(1), Id(3)}));  // inputs unchanged
  EXPECT_TRUE(unionOf(empty, empty).empty());
}

TEST(Interner, EqualSetsComeBackAsOne) {
  interner pool;
  EXPECT_TRUE(pool.canon(idset()).empty());
  EXPECT_EQ(pool.size(), 0u);  // the empty set is not stored
  idset a = Of({Id(1), Id(2)});
  idset b = Of({Id(2), Id(1)});
  ASSERT_FALSE(a.same(b));
  idset ca = pool.canon(a);
  EXPECT_TRUE(ca.same(a));
  // b is a separate set equal to a, and canon returns a because a was stored first.
  EXPECT_TRUE(pool.canon(b).same(a));
  EXPECT_TRUE(pool.canon(a).same(a));
  EXPECT_EQ(pool.size(), 1u);
  idset c = Of({Id(1), Id(2, 1)});
  EXPECT_TRUE(pool.canon(c).same(c));
  EXPECT_EQ(pool.size(), 2u);
}

}  // namespace
}  // namespace vask::ledger

namespace vask::ledger {
namespace {

TEST(IDIndex, NumbersIDsInOrderOfFirstSight) {
  idindex index;
  // IDs alike in their first 24 bytes, and many of them, so that the table grows.
  std::vector<frame::ID> ids;
  // Writes n big-endian into bytes 28 to 31; for example, n = 300 gives bytes 30 and 31 the values
  // 0x01 and 0x2c.
  for (std::uint32_t n = 0; n < 5000; ++n) {
    frame::ID id;
    id.b[28] = static_cast<std::uint8_t>(n >> 24);
    id.b[29] = static_cast<std::uint8_t>(n >> 16);
    id.b[30] = static_cast<std::uint8_t>(n >> 8);
    id.b[31] = static_cast<std::uint8_t>(n);
    ids.push_back(id);
  }
  for (std::uint32_t n = 0; n < ids.size(); ++n) {
    EXPECT_EQ(index.find(ids[n]), idindex::kNone);
    auto [i, fresh] = index.intern(ids[n]);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(i, n);
  }
  EXPECT_EQ(index.size(), ids.size());
  for (std::uint32_t n = 0; n < ids.size(); ++n) {
    EXPECT_EQ(index.find(ids[n]), n);
    EXPECT_EQ(index.intern(ids[n]), std::make_pair(n, false));
    EXPECT_EQ(index[n], ids[n]);
  }
  frame::ID other;
  other.b[0] = 1;
  EXPECT_EQ(index.find(other), idindex::kNone);
  // Growing the table after it is filled must keep each number found before.
  index.reserve(20000);  // keeps every entry
  EXPECT_EQ(index.find(ids[4321]), 4321u);
}

}  // namespace
}  // namespace vask::ledger
