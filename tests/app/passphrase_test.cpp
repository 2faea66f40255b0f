/*
 * Tests how a passphrase is found: a file named by VASK_PASSPHRASE_FILE comes before the
 * VASK_PASSPHRASE variable, and with neither the question goes to the terminal named by ttyDevice.
 * EnvVar and Device change process-wide state and put it back in their destructors, so each test,
 * and each pass of a case loop, starts from the environment and device it found. The TtyQuestion
 * fixture stands a pseudo-terminal in for the person. A second thread calls fromTTY or ask on the
 * slave side while the test reads the prompt from the master and types the answer. Afterwards the
 * test checks the answer, what the terminal showed, and that echo is back on.
 */
#include "app/passphrase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "shell/tempdir.h"

namespace vask::app {
namespace {

namespace fs = std::filesystem;

using shell::testing::TempDir;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
struct EnvVar {
  // Variable name and its previous value; nullopt means it was unset, which the destructor must
  // restore differently from an empty value.
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The previous value is copied into a string before setenv, because a later setenv may
    // overwrite the storage that getenv's pointer refers to.
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Restores the variable to exactly what it was: the old text, or unset.
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// Points questions at another device for the life of the object.
struct Device {
  // The default member initializer runs before the constructor body, so the current device is
  // saved before it is replaced.
  std::string old = ttyDevice;
  explicit Device(std::string d) { ttyDevice = std::move(d); }
  ~Device() { ttyDevice = old; }
};

// Each case checks which source wins and how its text is trimmed. Only a file loses its trailing
// CR and LF bytes, so "pass\r\n\r\n\n" gives "pass", while the variable's " spaced out \n" is kept
// byte for byte. A present but empty file gives "" rather than falling back to the variable.
TEST(Passphrase, SourcesInOrder) {
  TempDir t;
  struct Case {
    const char* what;
    std::optional<std::string> fileContent;  // nullopt: VASK_PASSPHRASE_FILE unset
    std::optional<std::string> env;          // VASK_PASSPHRASE
    std::string want;
  };
  const Case cases[] = {
      {"the file beats the environment", "from file\n", "from env", "from file"},
      {"trailing spaces stay", "pass  \n", std::nullopt, "pass  "},
      {"every trailing CR and LF goes", "pass\r\n\r\n\n", std::nullopt, "pass"},
      {"leading and inner line breaks stay", "\nfirst\nsecond\n", std::nullopt, "\nfirst\nsecond"},
      {"an empty file gives an empty passphrase", "", "from env", ""},
      {"a file of line breaks gives an empty passphrase", "\r\n", std::nullopt, ""},
      {"bytes that are not text", std::string("\xff\x00z\n", 4), std::nullopt,
       std::string("\xff\x00z", 3)},
      {"the environment unchanged", std::nullopt, " spaced out \n", " spaced out \n"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> file;
    // The file is written only when the case has content, and its path goes into the variable.
    // Otherwise the variable is removed.
    if (c.fileContent) file = t.file("pass", *c.fileContent);
    // These guards live inside the loop body, so both variables and the device are restored at the
    // end of every pass, before the next case sets its own.
    EnvVar f("VASK_PASSPHRASE_FILE", file);
    EnvVar e("VASK_PASSPHRASE", c.env);
    Device d(t.path + "/no-tty");  // never ask a real terminal from a test
    auto got = Passphrase();
    ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
    EXPECT_EQ(got->Text(), c.want) << c.what;
    // The file is reread in binary so bytes such as 0xff and NUL compare exactly, proving
    // Passphrase neither truncated nor rewrote it.
    if (c.fileContent) {
      std::ifstream in(*file, std::ios::binary);
      std::string after((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(after, *c.fileContent) << c.what << ": the file is only read";
    }
  }
}

// An empty VASK_PASSPHRASE_FILE counts as unset, so the variable's value is used.
TEST(Passphrase, EmptyVariablesAreUnset) {
  TempDir t;
  EnvVar f("VASK_PASSPHRASE_FILE", "");
  EnvVar e("VASK_PASSPHRASE", "env pass");
  auto got = Passphrase();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "env pass");
  // Once read, it is gone from the environment: no child process inherits it.
  EXPECT_EQ(::getenv("VASK_PASSPHRASE"), nullptr);
}

// A file that is named but absent is an error of identity errFileNotFound, with no fallback to the
// variable. The message names the path and never carries the variable's value.
TEST(Passphrase, MissingFileIsAnErrorEvenWithTheEnvironment) {
  TempDir t;
  EnvVar f("VASK_PASSPHRASE_FILE", t.path + "/absent");
  EnvVar e("VASK_PASSPHRASE", "hunter2-never-shown");
  auto got = Passphrase();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errFileNotFound));
  EXPECT_NE(got.error().Text().find(t.path + "/absent"), std::string::npos);
  EXPECT_EQ(got.error().Text().find("hunter2"), std::string::npos);
}

// Folders and devices are refused with one fixed message, including /dev/zero reached through a
// symlink. The size limit is checked at its edge.
TEST(Passphrase, UnreadableFiles) {
  TempDir t;
  // What can never hold a passphrase is refused, also through a link, and never opened.
  fs::create_symlink("/dev/zero", t.path + "/zeros");
  const std::pair<std::string, std::string> never[] = {
      {t.path, "a folder"}, {"/dev/null", "a device"}, {t.path + "/zeros", "a device"}};
  for (const auto& [path, what] : never) {
    EnvVar f("VASK_PASSPHRASE_FILE", path);
    auto got = Passphrase();
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().Text(), "the passphrase file " + path + " is " + what +
                                      "; I read a passphrase only from a file or a pipe");
  }
  {
    // 1<<20 + 1 = 1048577 bytes is one past the limit, so the result is errFileTooLarge, and the
    // message must not quote any of the content.
    EnvVar f("VASK_PASSPHRASE_FILE", t.file("big", std::string((1 << 20) + 1, 'x')));
    auto got = Passphrase();
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), errFileTooLarge));
    EXPECT_EQ(got.error().Text().find("xxxx"), std::string::npos);
  }
  {
    // Exactly 1<<20 = 1048576 bytes is accepted and returned whole.
    EnvVar f("VASK_PASSPHRASE_FILE", t.file("exact", std::string(1 << 20, 'y')));
    auto got = Passphrase();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), std::size_t{1} << 20);
  }
}

// A pipe gives the passphrase its writer writes, however it trickles in, up to the end; the
// path is opened as named, so /dev/fd/N reaches the pipe itself.
TEST(Passphrase, FromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer sends "pass" and then "word\n", 100 ms apart. Passphrase must keep reading past the
  // first short read until the write end is closed, then strip the newline to give "password".
  std::thread writer([w = fds[1]] {
    for (std::string_view part : {"pass", "word\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(::write(w, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    }
    ::close(w);
  });
  EnvVar f("VASK_PASSPHRASE_FILE", "/dev/fd/" + std::to_string(fds[0]));
  auto got = Passphrase();
  // The writer is joined only after Passphrase returns. Passphrase cannot return before the writer
  // closes its end, since it reads up to end of input.
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text(), "password");
}

// With no source at all and a device path that does not exist, the error points the user at
// VASK_PASSPHRASE_FILE.
TEST(Passphrase, WithoutSourcesOrTerminal) {
  TempDir t;
  EnvVar f("VASK_PASSPHRASE_FILE", std::nullopt);
  EnvVar e("VASK_PASSPHRASE", std::nullopt);
  Device d(t.path + "/no-tty");
  auto got = Passphrase();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "a passphrase is needed and there is no terminal to ask on; set "
            "VASK_PASSPHRASE_FILE");
}

// A plain question with no terminal gives a short error. A hidden one adds the hint about
// VASK_PASSPHRASE_FILE, and ask gives the same text as the hidden fromTTY.
TEST(FromTTY, NoTerminal) {
  TempDir t;
  Device d(t.path + "/no-tty");
  auto plain = fromTTY("folder: ", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "there is no terminal to ask on");
  auto hidden = fromTTY("passphrase: ", true);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().Text(),
            "a passphrase is needed and there is no terminal to ask on; set "
            "VASK_PASSPHRASE_FILE");
  auto asked = ask("passphrase: ");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().Text(), hidden.error().Text());
}

// A pseudo-terminal standing in for the person's terminal: what the program writes is read
// from `master`, what the person types is written to it.
class TtyQuestion : public ::testing::Test {
 protected:
  // openpty gives both ends, and ttyname(slave) gives the path, so fromTTY can open the same
  // terminal by name through Device.
  void SetUp() override {
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    path = ::ttyname(slave);
    ASSERT_FALSE(path.empty());
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }

  // Everything the terminal shows until `want` appears (or nothing more comes).
  std::string readUntil(const std::string& want) {
    // Each poll waits up to 10 s. A timeout, error or end of input stops the loop and returns what
    // was read so far, so a test that never sees `want` fails on its checks instead of hanging.
    std::string out;
    while (out.find(want) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whatever the terminal shows now, without waiting.
  std::string drain() {
    // Uses a 100 ms poll, so it returns once the terminal has been quiet that long.
    std::string out;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return out;
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  void type(const std::string& s) {
    ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size());
  }
  bool echoOn() {
    // Reads the slave's settings; echo is on when the ECHO bit of c_lflag is set.
    termios tio{};
    EXPECT_EQ(::tcgetattr(slave, &tio), 0);
    return (tio.c_lflag & ECHO) != 0;
  }

  // Asks on the pseudo-terminal; the person types `answer` once the prompt shows.
  Result<crypto::Secret> question(const std::string& prompt, bool hide, const std::string& answer,
                                  std::string* shown) {
    // The device is pointed at this pseudo-terminal only for this call. The asker thread blocks in
    // fromTTY until the typed line arrives.
    Device d(path);
    std::optional<Result<crypto::Secret>> got;
    std::thread asker([&] { got = fromTTY(prompt, hide); });
    // Typing starts only once the prompt is seen, so the answer arrives after whatever fromTTY
    // does before printing it.
    std::string before = readUntil(prompt);
    type(answer);
    // After the join, `got` is certainly set, and the dereference below relies on that.
    asker.join();
    *shown = before + drain();
    return std::move(*got);
  }

  // Both descriptors stay -1 until SetUp opens them.
  int master = -1, slave = -1;
  std::string path;
};

// Echo must be on beforehand so that seeing it on afterwards proves it was restored. The terminal
// must show only the prompt and one line break, never the typed text or a message about stty.
TEST_F(TtyQuestion, HiddenAnswerIsNotEchoed) {
  ASSERT_TRUE(echoOn());
  std::string shown;
  auto got = question("passphrase: ", true, "s3cret word\n", &shown);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Text(), "s3cret word");
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("no \"stty\""), std::string::npos) << shown;
  // The prompt, then the line break for the Enter that was not echoed.
  EXPECT_EQ(shown, "passphrase: \r\n");
  EXPECT_TRUE(echoOn()) << "echo is turned back on";
}

// Here the typed path appears on the terminal, and the answer is the text before the line end.
TEST_F(TtyQuestion, PlainAnswerIsEchoed) {
  std::string shown;
  auto got = question("folder: ", false, "/home/me/vask\r\n", &shown);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "/home/me/vask");
  EXPECT_NE(shown.find("/home/me/vask"), std::string::npos) << shown;
  EXPECT_TRUE(echoOn());
}

// With PATH pointing at an empty folder no helper program can be found, yet the answer is still
// hidden and echo restored.
TEST_F(TtyQuestion, HidesWithoutAnyProgramOnThePath) {
  TempDir t;
  EnvVar p("PATH", t.path);  // nothing to run: the echo is turned off through termios
  std::string shown;
  auto got = question("passphrase: ", true, "hidden\n", &shown);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "hidden");
  EXPECT_EQ(shown, "passphrase: \r\n");
  EXPECT_TRUE(echoOn());
}

// ask refuses an empty hidden answer rather than returning an empty passphrase.
TEST_F(TtyQuestion, EmptyHiddenAnswer) {
  Device d(path);
  std::optional<Result<crypto::Secret>> got;
  std::thread asker([&] { got = ask("passphrase: "); });
  readUntil("passphrase: ");
  type("\n");
  asker.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(), "no passphrase was given");
}

// "\x04" is the terminal's end-of-file character in canonical mode. Alone at the start of a line
// it makes the read return nothing, which is an error. After "alice" the first one hands over
// "alice" without a line break, and that text is the answer.
TEST_F(TtyQuestion, EndOfInput) {
  std::string shown;
  // End of input before anything: an error. After some text: that text is the answer.
  auto none = question("name: ", false, "\x04", &shown);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no answer came from the terminal");
  auto partial = question("name: ", false, "alice\x04\x04", &shown);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Text(), "alice");
}

// hush turns echo off on a terminal and returns true, and speak turns it back on. On a pipe, which
// has no terminal settings, hush returns false.
TEST_F(TtyQuestion, HushAndSpeak) {
  EXPECT_TRUE(hush(slave));
  EXPECT_FALSE(echoOn());
  speak(slave);
  EXPECT_TRUE(echoOn());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(hush(p[0])) << "a pipe is not a terminal";
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace vask::app
