/*
 * Turns a typed path into an absolute, lexically cleaned one: a leading "~" comes from HOME or
 * else the user's password entry, and a relative path is joined to the working folder before
 * cleaning.
 */
#include "shell/gate.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace vask::shell {

namespace {

Result<std::string> homeFolder() {
  // An empty HOME counts as unset and falls through to the password entry of the real user id.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return Fail(Error::New("the home folder is not known"));
}

// Lexical cleaning of an absolute path: no empty, "." or ".." elements, no trailing slash.
std::string clean(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // ".." at the root is dropped, so "/../a" cleans to "/a"; links are not followed.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::string> absolute(const std::string& path) {
  std::string p = path;
  if (p == "~" || p.starts_with("~/")) {
    VASK_TRY(std::string home, homeFolder());
    p = home + p.substr(1);
  }
  if (!p.starts_with("/")) {
    std::vector<char> buf(4096);
    // getcwd fails with ERANGE while the buffer is too short, so it doubles from 4096 until the
    // path fits; any other error ends it.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Fail(ErrnoError("getwd", errno));
      buf.resize(buf.size() * 2);
    }
    p = std::string(buf.data()) + "/" + p;
  }
  return clean(p);
}

std::string seatsFor(const std::string& vault, const std::string& mount) {
  if (!mount.empty()) return mount;
  std::string m = vault + "/Mount";
  if (IsDir(m)) return m;
  return "";
}

}  // namespace vask::shell
