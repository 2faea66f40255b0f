// Authority sentences: entrusting writing and reading, taking a grant back, seeing the
// grants, and carrying a reader's disclosure bundle.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

Result<std::string> doEntrustWrite(session& s, const request& r);
Result<std::string> doEntrustRead(session& s, const request& r);
Result<std::string> doTakeBack(session& s, const request& r);
Result<std::string> doSeeGrants(session& s, const request& r);
Result<std::string> doCarryBundle(session& s, const request& r);

// The key for {who}, or a new one when none is at hand.
struct resolved {
  crypto::PublicKey pub{};
  bool minted = false;
  crypto::Secret priv;  // the new private key when minted, otherwise empty
};
// keyFor(who), or a freshly minted key pair when keyFor fails. A name that could not be kept
// as a secret's name (text that is not valid UTF-8) is never minted for: keyFor's error is
// returned before anything is made.
Result<resolved> resolveOrMint(const openLedger& l, std::string_view who);

// A copy of the ledger's root key. A mirror has none, whatever its carrier holds: the
// authority sentences never write into somebody else's ledger.
Result<crypto::Secret> rootSigner(const openLedger& l);

}  // namespace vask::shell
