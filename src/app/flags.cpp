/*
 * Parses command-line words against flags registered by text and yesNo, each of which writes
 * through a pointer the caller owns, so those variables must outlive parse. parse walks the words
 * in order and stops at the first word that is not a flag, or just after "--". It keeps the
 * remaining words for left(). Every error message goes through fail, which writes the message and
 * then the usage text before returning the error.
 */
#include "app/flags.h"

#include <array>
#include <ostream>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace vask::app {

namespace {

// The spellings of yes and no that a yes/no flag accepts after "=".
bool readYesNo(std::string_view v, bool& out) {
  // Only these twelve exact spellings are accepted: "yes", "on" or "tRUE" are refused, and the
  // caller reports a parse error.
  constexpr std::array<std::string_view, 6> yes = {"1", "t", "T", "true", "TRUE", "True"};
  constexpr std::array<std::string_view, 6> no = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes) {
    if (v == y) {
      out = true;
      return true;
    }
  }
  for (auto n : no) {
    if (v == n) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

flagSet::flagSet(std::string name, std::ostream& err, std::function<void()> usage)
    : name_(std::move(name)), err_(err), usage_(std::move(usage)) {}

void flagSet::text(const std::string& name, std::string* value, std::string help) {
  // Registering a name again replaces the earlier flag, whatever its kind, because flags_ is keyed
  // by name alone.
  flags_[name] = flag{value, nullptr, std::move(help)};
}

void flagSet::yesNo(const std::string& name, bool* value, std::string help) {
  flags_[name] = flag{nullptr, value, std::move(help)};
}

Error flagSet::fail(std::string message) {
  err_ << message << '\n';
  err_.flush();
  if (usage_) usage_();
  return Error::New(std::move(message));
}

// i is kept outside the loop so that, after a break, it marks the first word that is not a flag.
Status flagSet::parse(const std::vector<std::string>& words) {
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const std::string& s = words[i];
    // A lone "-" and any word without a leading dash end the flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    // After the one or two dashes, a third dash or a leading "=" is bad syntax: "---x" and "-=v"
    // are refused, while "-x" and "--x" name the same flag x.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fail(Sprintf("bad flag syntax: %s", s)));
    }
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] cannot be "=" here. "-o=" gives hasValue with an
    // empty value: a text flag takes the empty string, and a yes/no flag refuses it.
    if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is answered only when no flag by that name is registered, so a registered flag called
      // "h" takes the word instead.
      if (name == "h" || name == "help") {
        if (usage_) usage_();
        return Fail(errHelp);
      }
      return Fail(fail(Sprintf("flag provided but not defined: -%s", name)));
    }
    flag& f = it->second;
    if (f.yesNo != nullptr) {
      // A yes/no flag never takes the next word as its value.
      if (!hasValue) {
        *f.yesNo = true;
      } else if (!readYesNo(value, *f.yesNo)) {
        return Fail(fail(Sprintf("invalid boolean value %q for -%s: parse error", value, name)));
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 == words.size()) {
        return Fail(fail(Sprintf("flag needs an argument: -%s", name)));
      }
      // The next word is taken whatever it looks like, so "-o -v" sets o to "-v".
      value = words[++i];
    }
    *f.text = value;
  }
  // When no flag was found, this keeps every word; after "--" it keeps the words that follow it.
  left_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

}  // namespace vask::app
