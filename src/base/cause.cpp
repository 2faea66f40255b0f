/*
 * Gives an error's cause in words: the system text for its errno first, then a fixed phrase for
 * errLocked, else its own text; said rewords only errno errors.
 */
#include "base/cause.h"

#include <cstring>

#include "base/disk.h"

namespace vask {

std::string CauseInWords(const Error& e) {
  if (int err = e.Errno(); err != 0) return std::strerror(err);
  if (Is(e, errLocked)) return "another process holds it locked";
  return e.Text();
}

Error said(const Error& e, const std::string& what) {
  return e.Errno() != 0 ? ErrnoError(what, e.Errno()) : e;
}

}  // namespace vask
