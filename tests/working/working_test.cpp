/*
 * Tests the drafts layer: a State opened over a Store hands out handles of the form "d<n>", writes
 * each draft as a JSON record, reads and previews it, and closes it by giving the draft to a
 * Recorder and then deleting it. FakeRecorder and FlakyStore let tests inject failures and see
 * what reached the recorder. openOver opens a State and reports a failed Open through the test
 * framework. Each test builds its own store, so no state is shared between tests.
 */
#include "working/working.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace vask::working {
namespace {

// Every byte equals b, so different b values give IDs that tests can tell apart, such as the IDs
// of two recorders.
frame::ID idOf(std::uint8_t b) {
  frame::ID id;
  id.b.fill(b);
  return id;
}

// Builds a Draft with verb "note", the text as payload and no attestations.
Draft note(std::string address, std::string text) {
  return Draft{std::move(address), "note", ToBytes(text), {}};
}

// A recorder that answers with a fixed ID, or fails, and remembers what it saw.
class FakeRecorder : public Recorder {
 public:
  explicit FakeRecorder(frame::ID id) : id_(id) {}
  // The draft is pushed before fail is checked, so a refused call still shows in seen; an empty
  // seen proves Close never reached the recorder.
  Result<frame::ID> Record(const Draft& d) override {
    seen.push_back(d);
    if (fail) return Fail(Error::New("recorder: refused"));
    return id_;
  }
  bool fail = false;
  std::vector<Draft> seen;

 private:
  frame::ID id_;
};

// A store whose operations can be made to fail one at a time; otherwise a Memory.
class FlakyStore : public Store {
 public:
  // Each flag breaks only its own operation and leaves the rest to mem, so a test can fail one
  // step of a State call at a time.
  Status Delete(const std::string& name) override {
    if (failDelete) return Fail(errDelete);
    return mem.Delete(name);
  }
  Result<std::optional<Bytes>> Get(const std::string& name) override {
    if (failGet) return Fail(errGet);
    return mem.Get(name);
  }
  Result<std::vector<std::string>> List() override {
    if (failList) return Fail(errList);
    return mem.List();
  }
  Status Put(const std::string& name, ByteView value) override {
    if (failPut) return Fail(errPut);
    return mem.Put(name, value);
  }
  Memory mem;
  bool failDelete = false, failGet = false, failList = false, failPut = false;
  // Sentinel errors kept as members let tests check with Is that State returns the store's own
  // error unchanged.
  const Error errDelete = Error::Sentinel("store: delete failed");
  const Error errGet = Error::Sentinel("store: get failed");
  const Error errList = Error::Sentinel("store: list failed");
  const Error errPut = Error::Sentinel("store: put failed");
};

// Open's failure is only flagged with EXPECT, and the opened State is moved out to the caller.
State openOver(std::shared_ptr<Store> s) {
  auto st = Open(std::move(s));
  EXPECT_TRUE(st.has_value());
  return std::move(*st);
}

// Put keeps a copy of its input and Get returns a fresh copy each time. An empty value differs
// from an absent name, and List sorts names by byte value.
TEST(Memory, CopiesAndOrder) {
  auto m = NewMemory();
  Bytes v = ToBytes("abc");
  ASSERT_TRUE(m->Put("b", v));
  v[0] = 'X';  // the store kept its own copy
  auto got = m->Get("b");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(AsString(**got), "abc");
  (**got)[0] = 'Y';  // and hands out a fresh one
  EXPECT_EQ(AsString(**m->Get("b")), "abc");

  ASSERT_TRUE(m->Put("empty", {}));
  auto e = m->Get("empty");
  ASSERT_TRUE(e && *e);
  EXPECT_TRUE((*e)->empty());

  auto absent = m->Get("nope");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Deleting an absent name succeeds here, unlike State::Discard, which reports errNoSuchDraft.
  EXPECT_TRUE(m->Delete("nope"));

  // Byte order: upper case before lower case, and bytes above 0x7f last.
  ASSERT_TRUE(m->Put("\xc3\xa9", {}));
  ASSERT_TRUE(m->Put("Z", {}));
  ASSERT_TRUE(m->Put("a", {}));
  auto names = m->List();
  ASSERT_TRUE(names);
  // 'Z' is 0x5a and 'a' is 0x61, so "Z" sorts first, and the leading byte 0xc3 puts the accented
  // name last.
  EXPECT_EQ(*names, (std::vector<std::string>{"Z", "a", "b", "empty", "\xc3\xa9"}));

  ASSERT_TRUE(m->Delete("b"));
  EXPECT_FALSE(m->Get("b")->has_value());
}

TEST(Open, ContinuesAfterHighestHandle) {
  struct Case {
    std::vector<std::string> names;
    std::string next;
  };
  // Each case lists the stored names and the handle the first Write must return. Names with signs,
  // spaces, a doubled prefix or no digits are skipped. Leading zeros still count, so "d007" gives
  // d8. A number of 2^64-1 or more is skipped because the next number would not fit, while ...614
  // yields ...615.
  const Case cases[] = {
      {{}, "d0"},
      {{"d4", "d9", "notes"}, "d10"},
      {{"7"}, "d8"},
      {{"d0"}, "d1"},
      {{"d", "dd5", "d-3", "d+4", "d 2", "x1"}, "d0"},
      {{"d007"}, "d8"},
      {{"d99999999999999999999999"}, "d0"},  // too large to count past: ignored
      {{"d18446744073709551615"}, "d0"},
      {{"d18446744073709551614"}, "d18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto m = NewMemory();
    for (const auto& n : c.names) ASSERT_TRUE(m->Put(n, ToBytes("x")));
    // Names that are not handles, such as "notes", stay in the store untouched.
    State st = openOver(m);
    auto h = st.Write(note("a", "b"));
    ASSERT_TRUE(h) << c.next;
    EXPECT_EQ(*h, c.next);
  }
}

// Open returns List's error as it is, and it also fails when given a null store.
TEST(Open, ListingErrorIsReturned) {
  auto s = std::make_shared<FlakyStore>();
  s->failList = true;
  auto st = Open(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), s->errList));
  EXPECT_FALSE(Open(nullptr));
}

// The counter only moves forward. Neither discarding d1 nor closing d3 frees a number, so later
// writes go on at d3 and d4.
TEST(State, HandlesAreNeverReused) {
  auto m = NewMemory();
  State st = openOver(m);
  EXPECT_EQ(*st.Write(note("a", "1")), "d0");
  EXPECT_EQ(*st.Write(note("a", "2")), "d1");
  EXPECT_EQ(*st.Write(note("a", "3")), "d2");
  ASSERT_TRUE(st.Discard("d1"));
  EXPECT_EQ(*st.Write(note("a", "4")), "d3");
  EXPECT_EQ(*m->List(), (std::vector<std::string>{"d0", "d2", "d3"}));
  FakeRecorder rec(idOf(1));
  ASSERT_TRUE(st.Close("d3", rec));
  EXPECT_EQ(*st.Write(note("a", "5")), "d4");
}

TEST(State, WriteReadRoundTrip) {
  // The cases cover empty address and verb, a binary payload, a non-ASCII address, quotes, newline
  // and backslash in the payload, and a 256-byte claim. Comparing with == needs every field to
  // survive the JSON record.
  const Draft cases[] = {
      note("notes/today", "hello"),
      note("a", ""),
      Draft{"", "", {}, {}},
      Draft{"x/y", "content.put", Bytes{0, 1, 2, 0xff}, {{"clock", ToBytes("2026")}}},
      Draft{"\xd8\xa7\xd8\xaa\xd8\xa7\xd9\x82",
            "note",
            ToBytes("\"q\"\n\\"),
            {{"a", Bytes{1}}, {"b", Bytes(256, 7)}}},
  };
  for (const auto& d : cases) {
    State st = openOver(NewMemory());
    auto h = st.Write(d);
    ASSERT_TRUE(h);
    auto back = st.Read(*h);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, d);
  }
}

TEST(State, RecordLayout) {
  struct Case {
    Draft d;
    std::string json;
  };
  // Keys come in the order address, verb, payload, attest. Payload and Claim are base64, so
  // "hello" gives "aGVsbG8=" and "t" gives "dA==". An empty payload or empty attestation list
  // leaves its key out.
  const Case cases[] = {
      {note("a", ""), R"({"address":"a","verb":"note"})"},
      {note("notes/today", "hello"),
       R"({"address":"notes/today","verb":"note","payload":"aGVsbG8="})"},
      {Draft{"a", "v", ToBytes("hi"), {{"clock", ToBytes("t")}}},
       R"({"address":"a","verb":"v","payload":"aGk=","attest":[{"Oracle":"clock","Claim":"dA=="}]})"},
  };
  for (const auto& c : cases) {
    auto m = NewMemory();
    State st = openOver(m);
    auto h = st.Write(c.d);
    ASSERT_TRUE(h);
    EXPECT_EQ(AsString(**m->Get(*h)), c.json);
  }
}

TEST(State, DecodeRefusesBadRecords) {
  // Refused records include missing or wrong-typed fields, invalid or unpadded base64 ("aGk"), and
  // an explicit empty payload, which the writer never emits. Also refused: unknown keys, an empty
  // or non-array attest, and an attestation with a missing or extra key.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"verb":"note"})",
      R"({"address":"a"})",
      R"({"address":1,"verb":"note"})",
      R"({"address":"a","verb":"note","payload":"***"})",
      R"({"address":"a","verb":"note","payload":"aGk"})",
      R"({"address":"a","verb":"note","payload":""})",
      R"({"address":"a","verb":"note","payload":5})",
      R"({"address":"a","verb":"note","extra":1})",
      R"({"address":"a","verb":"note","attest":[]})",
      R"({"address":"a","verb":"note","attest":[{"Oracle":"c"}]})",
      R"({"address":"a","verb":"note","attest":[{"Oracle":"c","Claim":"dA==","x":1}]})",
      R"({"address":"a","verb":"note","attest":[{"Oracle":1,"Claim":"dA=="}]})",
      R"({"address":"a","verb":"note","attest":{"Oracle":"c","Claim":"dA=="}})",
  };
  // For each record, Read reports errBadDraft, while Preview and Close fail before the recorder is
  // called. The stored record is not deleted.
  for (const char* b : bad) {
    auto m = NewMemory();
    ASSERT_TRUE(m->Put("d0", AsBytes(b)));
    State st = openOver(m);
    auto d = st.Read("d0");
    ASSERT_FALSE(d) << b;
    EXPECT_TRUE(Is(d.error(), errBadDraft)) << b;
    EXPECT_FALSE(st.Preview("d0", {}, "x")) << b;
    FakeRecorder rec(idOf(1));
    EXPECT_FALSE(st.Close("d0", rec)) << b;
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_TRUE(m->Get("d0")->has_value()) << "a bad record is left where it is";
  }
}

// Address text must be valid UTF-8, and the byte 0xff never is. A refused Write stores nothing.
TEST(State, WriteRefusesTextThatIsNotUTF8) {
  auto m = NewMemory();
  State st = openOver(m);
  EXPECT_FALSE(st.Write(note("a\xff", "x")));
  EXPECT_TRUE(m->List()->empty());
  EXPECT_EQ(*st.Write(note("a", "\xff")), "d0");  // the payload is bytes: any are fine
}

TEST(State, DraftLimit) {
  auto m = NewMemory();
  State st = openOver(m);
  // Filling the limit uses handles d0 to d1023, so after d17 is discarded the next number is still
  // 1024.
  for (std::size_t i = 0; i < kMaxDrafts; ++i) ASSERT_TRUE(st.Write(note("a", "x")));
  auto over = st.Write(note("a", "x"));
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), errTooManyDrafts));
  EXPECT_EQ(over.error().Text(), "working: too many drafts");
  EXPECT_EQ(m->List()->size(), kMaxDrafts);
  ASSERT_TRUE(st.Discard("d17"));
  auto h = st.Write(note("a", "x"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "d1024");
}

// The limit counts every stored name, so 1024 unrelated names already block the first Write.
TEST(State, LimitCountsEveryStoredName) {
  auto m = NewMemory();
  for (std::size_t i = 0; i < kMaxDrafts; ++i) ASSERT_TRUE(m->Put(Sprintf("other%d", i), {}));
  State st = openOver(m);
  auto h = st.Write(note("a", "x"));
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), errTooManyDrafts));
}

// Each operation on an unknown handle returns errNoSuchDraft, with the handle in its text.
TEST(State, MissingHandles) {
  State st = openOver(NewMemory());
  FakeRecorder rec(idOf(1));
  auto r = st.Read("d5");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "working: no such draft: d5");
  EXPECT_TRUE(Is(r.error(), errNoSuchDraft));

  auto p = st.Preview("d5", {}, "x");
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), errNoSuchDraft));

  auto d = st.Discard("d6");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "working: no such draft: d6");
  EXPECT_TRUE(Is(d.error(), errNoSuchDraft));

  // got starts as idOf(9) to show that Close clears it to zero when it fails.
  frame::ID got = idOf(9);
  auto c = st.Close("d7", rec, &got);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), errNoSuchDraft));
  EXPECT_TRUE(got.IsZero());
  EXPECT_TRUE(rec.seen.empty());
}

// Preview reports counts rather than contents: 5 payload bytes for "hello" and 1 attestation. It
// copies the parents, passes the authority through, and leaves the store and Next unchanged (1
// after one Write).
TEST(State, PreviewChangesNothing) {
  auto m = NewMemory();
  State st = openOver(m);
  Draft d{"notes/today", "note", ToBytes("hello"), {{"clock", ToBytes("t")}}};
  auto h = st.Write(d);
  ASSERT_TRUE(h);
  auto before = **m->Get(*h);
  std::vector<frame::ID> parents{idOf(1), idOf(2)};
  auto v = st.Preview(*h, parents, "the ledger's own owner");
  ASSERT_TRUE(v);
  parents[0] = idOf(3);  // the view holds its own copy
  EXPECT_EQ(v->Address, "notes/today");
  EXPECT_EQ(v->Verb, "note");
  EXPECT_EQ(v->PayloadBytes, 5u);
  EXPECT_EQ(v->Attestations, 1u);
  EXPECT_EQ(v->Parents, (std::vector<frame::ID>{idOf(1), idOf(2)}));
  EXPECT_EQ(v->Authority, "the ledger's own owner");
  EXPECT_EQ(*m->List(), std::vector<std::string>{*h});
  EXPECT_EQ(**m->Get(*h), before);
  EXPECT_EQ(st.Next(), 1u);
}

TEST(State, CloseRecordsThenRemoves) {
  auto m = NewMemory();
  State st = openOver(m);
  auto h = st.Write(note("a", "hello"));
  ASSERT_TRUE(h);

  // A refused recording returns the recorder's error, zeroes the out-ID and keeps the draft. The
  // later success returns the ID and writes it out. The recorder sees the draft exactly as
  // written, and the record is then deleted.
  FakeRecorder failing(idOf(1));
  failing.fail = true;
  frame::ID got = idOf(9);
  auto c1 = st.Close(*h, failing, &got);
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error().Text(), "recorder: refused");
  EXPECT_TRUE(got.IsZero());
  ASSERT_TRUE(st.Read(*h)) << "the draft stays after a failed recording";

  FakeRecorder working(idOf(2));
  auto c2 = st.Close(*h, working, &got);
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, idOf(2));
  EXPECT_EQ(got, idOf(2));
  ASSERT_EQ(working.seen.size(), 1u);
  EXPECT_EQ(working.seen[0], note("a", "hello"));
  EXPECT_TRUE(Is(st.Read(*h).error(), errNoSuchDraft));
  EXPECT_TRUE(m->List()->empty());
}

TEST(State, StoreErrorsPassUnchanged) {
  auto s = std::make_shared<FlakyStore>();
  State st = openOver(s);
  auto h = st.Write(note("a", "x"));
  ASSERT_TRUE(h);

  // Because Put failed, the number is not used up, so the next Write still gets d1.
  s->failPut = true;
  auto w = st.Write(note("a", "y"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), s->errPut));
  s->failPut = false;
  EXPECT_EQ(*st.Write(note("a", "y")), "d1") << "a failed Put does not use up a number";

  // Write lists the store to check the limit, so a List failure makes Write fail.
  s->failList = true;
  auto w2 = st.Write(note("a", "z"));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(Is(w2.error(), s->errList));
  s->failList = false;

  // Discard reads the record before deleting it, so a Get failure stops it too.
  s->failGet = true;
  EXPECT_TRUE(Is(st.Read(*h).error(), s->errGet));
  EXPECT_TRUE(Is(st.Preview(*h, {}, "").error(), s->errGet));
  EXPECT_TRUE(Is(st.Discard(*h).error(), s->errGet));
  s->failGet = false;

  // When Delete fails after a successful recording, Close returns the delete error. The out-ID
  // already holds the recorded ID and the draft can still be read.
  s->failDelete = true;
  EXPECT_TRUE(Is(st.Discard(*h).error(), s->errDelete));
  FakeRecorder rec(idOf(5));
  frame::ID got;
  auto c = st.Close(*h, rec, &got);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), s->errDelete));
  EXPECT_EQ(got, idOf(5)) << "the event exists even though the draft lingers";
  EXPECT_TRUE(st.Read(*h));
}

TEST(State, WithoutStoreFails) {
  // A default-constructed State has no store, and every operation on it returns an error.
  State st;
  EXPECT_FALSE(st.Write(note("a", "b")));
  EXPECT_FALSE(st.Read("d0"));
  EXPECT_FALSE(st.Discard("d0"));
  FakeRecorder rec(idOf(1));
  EXPECT_FALSE(st.Close("d0", rec));
}

}  // namespace
}  // namespace vask::working
