// Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/: real frames, events,
// grants, revocations, descriptors and reference boxes made with the library itself, and the
// texts people type. Built as make_fuzz_seeds in a fuzz build; run it from the repository root
// after a format changes:  build-fuzz/make_fuzz_seeds fuzz/corpus
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../mem_store.h"
#include "carrier/carrier.h"
#include "crypto/ed25519.h"
#include "event/event.h"
#include "event/grant.h"
#include "frame/frame.h"

using namespace vask;

namespace {

std::filesystem::path root;

void must(bool ok, const char* what) {
  if (!ok) {
    std::cerr << "make_seeds: " << what << "\n";
    std::exit(1);
  }
}

void put(const std::string& target, const std::string& name, ByteView data) {
  auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  must(f.good(), "write");
}
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, AsBytes(text));
}
Bytes with(std::uint8_t first, ByteView rest) {
  Bytes b{first};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

crypto::KeyPair key(std::uint8_t n) {
  crypto::Secret seed(32);
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i * 7 + n);
  auto kp = crypto::KeyFromSeed(seed);
  must(kp.has_value(), "key");
  return std::move(*kp);
}

event::Signed sign(const event::Event& e, const crypto::KeyPair& kp) {
  auto s = event::Sign(e, kp.Private);
  must(s.has_value(), "sign");
  return std::move(*s);
}

// The field list of a frame, as event_signed reads it.
Bytes fieldsOf(const event::Signed& s) {
  auto f = frame::Parse(s.Raw);
  must(f.has_value(), "frame parse");
  auto enc = frame::EncodeFields(f->fields);
  must(enc.has_value(), "encode fields");
  return *enc;
}

}  // namespace

int main(int argc, char** argv) {
  root = argc > 1 ? argv[1] : "fuzz/corpus";
  auto owner = key(1), other = key(2);
  Bytes ownerPub(owner.Public.begin(), owner.Public.end());
  Bytes otherPub(other.Public.begin(), other.Public.end());

  // A small ledger: genesis, a note, a grant, a note under it, a revocation, a merge-like note
  // with two parents and an attestation.
  std::vector<std::pair<std::string, event::Signed>> events;
  event::Event g;
  g.Author = ownerPub;
  g.Address = "vask";
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named home");
  events.emplace_back("genesis", sign(g, owner));
  const frame::ID anchor = events.back().second.ID;

  event::Event note;
  note.Carrier = anchor;
  note.Author = ownerPub;
  note.Parents = {anchor};
  note.Address = "notes/today";
  note.Verb = "write";
  note.Payload = ToBytes("hello — سلام");
  events.emplace_back("note", sign(note, owner));

  event::Grant grant{otherPub, "notes", {"write"}, true};
  auto gp = grant.Encode();
  must(gp.has_value(), "grant encode");
  put("grant_decode", "scoped", *gp);
  event::Grant whole{otherPub, "", {}, false};
  auto wp = whole.Encode();
  must(wp.has_value(), "grant encode");
  put("grant_decode", "whole", *wp);
  event::Event ge = note;
  ge.Parents = {events.back().second.ID};
  ge.Address = "vask";
  ge.Verb = std::string(event::kVerbGrant);
  ge.Payload = *gp;
  events.emplace_back("grant", sign(ge, owner));
  const frame::ID grantID = events.back().second.ID;

  event::Event delegated = note;
  delegated.Author = otherPub;
  delegated.Authority = grantID;
  delegated.Parents = {grantID};
  delegated.Address = "notes/shared";
  events.emplace_back("delegated", sign(delegated, other));

  event::Revoke rv{grantID};
  auto rp = rv.Encode();
  must(rp.has_value(), "revoke encode");
  put("revoke_decode", "one", *rp);
  event::Event re = ge;
  re.Parents = {events.back().second.ID};
  re.Verb = std::string(event::kVerbRevoke);
  re.Payload = *rp;
  events.emplace_back("revoke", sign(re, owner));

  event::Event two = note;
  two.Parents = {events[1].second.ID, events.back().second.ID};
  two.Address = "notes/later";
  two.Payload = {};
  two.Attest = {{"clock", ToBytes("2026-12-16T16:00:00Z")}};
  events.emplace_back("attested", sign(two, owner));

  for (const auto& [name, s] : events) {
    put("event_parse", name, s.Raw);
    put("frame_parse", "event-" + name, s.Raw);
    put("frame_parse", "fields-" + name, fieldsOf(s));
    put("event_signed", name, fieldsOf(s));
  }

  // Sentences, one per file, as people type them.
  const std::vector<std::pair<std::string, std::string>> sentences = {
      {"open_new", "open a new ledger named home"},
      {"open", "open the ledger home"},
      {"write_at", "write at notes/today: hello there: and more"},
      {"write", "write"},
      {"read", "read notes"},
      {"see_ledger", "see the ledger"},
      {"see_ledgers", "see the ledgers"},
      {"see_grants", "see the grants"},
      {"bring", "bring /tmp/photos/the cat.jpg to photos/cat"},
      {"reunite", "bring the returned ledger"},
      {"entrust_write", "entrust writing at notes to 3f2a9c"},
      {"entrust_read", "entrust reading notes to 3f2a9c"},
      {"take_back", "take back the grant 3f2a9c01"},
      {"carry_ledger", "carry the ledger to /media/my stick"},
      {"carry_address", "carry photos to /media/stick"},
      {"carry_bundle", "carry the bundle for 3f2a9c"},
      {"reconcile", "reconcile"},
      {"go", "go"},
      {"upper", "WRITE AT Notes/Today: Mixed Case"},
  };
  for (const auto& [name, s] : sentences) put("parse", name, s);

  for (std::string_view s : {"500M", "2G", "1.5 GB", "10 KB", "7k", "3 TB", "1024", "0.5m"}) {
    std::string name(s);
    for (char& c : name)
      if (c == ' ' || c == '.') c = '_';
    put("size_parse", name, s);
  }

  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain", std::string("\x14") + "notes/today: hello"},
      {"escape", std::string("\x0c") + "red\x1b[31m alarm\x07 \x9b" + "2J"},
      {"wide", std::string("\x0a") + "日本語のメモ 😀 wide"},
      {"bidi", std::string("\x10") + "abc\u202eevil\u2066x\u2069"},
      {"combining", std::string("\x06") + "e\u0301e\u0301\u200d"},
      {"broken", std::string("\x08") + "ok\xff\xfe\xc3"},
  };
  for (const auto& [name, t] : texts) put("tui_text", name, t);

  // A carrier descriptor with a cheap round count, and the plaintexts of its sealed block and
  // of a reference box.
  auto store = std::make_shared<carrier::MemStore>();
  crypto::Secret seed(32);
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i);
  auto made = carrier::Carrier::Create(store, "fuzz", anchor, {{"owner", seed}}, {1});
  must(made.has_value(), "carrier create");
  put("carrier_open", "descriptor", with(0, store->Get("vask.json")));
  put("carrier_open", "block-empty",
      with(1,
           AsBytes(R"({"master":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","secrets":{}})")));
  put("carrier_open", "block-secret",
      with(1, AsBytes(R"({"master":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
                      R"("secrets":{"owner":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})")));
  put("carrier_objects", "raw-object", with(0, events[1].second.Raw));
  put("carrier_objects", "raw-ref", with(1, AsBytes(std::string(60, 'x'))));
  put("carrier_objects", "object", with(2, events[0].second.Raw));
  put("carrier_objects", "ref",
      with(3, AsBytes(R"({"name":"main","id":")" + anchor.String() + R"("})")));
  put("carrier_objects", "put", with(4, events[2].second.Raw));
  return 0;
}
