#include "shell/session.h"

#include <iostream>
#include <utility>

namespace vask::shell {

session::session() : notes(&std::cerr) {}

session newSession(std::string vault, std::string mount, std::string library, crypto::Secret pass) {
  session s;
  s.vault = std::move(vault);
  s.mount = std::move(mount);
  s.library = std::move(library);
  s.pass = std::move(pass);
  // An empty in-memory store lists nothing and cannot fail to open.
  if (auto w = working::Open(working::NewMemory())) s.work = std::move(*w);
  return s;
}

Status closeAll(session& s) {
  (void)s;  // no ledger can be open yet: there is nothing to verify or close
  return {};
}

}  // namespace vask::shell
