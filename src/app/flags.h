// A small command-line flag parser: text flags and yes/no flags, written with one or two
// dashes, "-name=value" or "-name value"; stops at the first word that is not a flag or
// after "--". Errors are written to the given writer, followed by the usage text.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vask::app {

// Parse's answer to -h or -help: the usage text was written, nothing else.
inline const Error errHelp = Error::Sentinel("flag: help requested");

class flagSet {
 public:
  // err receives the messages; usage writes the usage text (after every message).
  flagSet(std::string name, std::ostream& err, std::function<void()> usage);

  void text(const std::string& name, std::string* value, std::string help);
  void yesNo(const std::string& name, bool* value, std::string help);

  // Parses the words. On a bad word the message and the usage text are written and the
  // error is returned; -h and -help write the usage text alone and return errHelp.
  Status parse(const std::vector<std::string>& words);

  // The words after the flags.
  const std::vector<std::string>& left() const { return left_; }
  const std::string& name() const { return name_; }

 private:
  struct flag {
    std::string* text = nullptr;
    bool* yesNo = nullptr;
    std::string help;
  };
  Error fail(std::string message);

  std::string name_;
  std::ostream& err_;
  std::function<void()> usage_;
  std::map<std::string, flag> flags_;
  std::vector<std::string> left_;
};

}  // namespace vask::app
