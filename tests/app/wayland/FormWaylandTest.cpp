// SPDX-License-Identifier: GPL-2.0-or-later
// The main window under Wayland, on a compositor of the suite's own: Weston on its headless
// backend, with a runtime directory of its own, so that it needs no display and meets no other
// session. The window comes up on Qt's Wayland platform, RESYNC's hint says that Print Screen
// works under X11 only and names "Learn", and the real program starts there without an X
// server, shows its window and ends cleanly on SIGTERM. Skips where Weston is not installed.
//   ctest --test-dir build -R wayland
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "StartUpFixture.h"
#include "platform/MessageWindow.h"
#include "support/FileBytes.h"
#include "support/Spawn.h"
#include "support/Wait.h"

// The sanitizer builds: the leaks that Qt's Wayland platform and the libraries below it leave
// at exit are theirs (tests/app/wayland/lsan.supp says which, for the program started below);
// Mesa's EGL driver is unloaded before the check, and only the full unwind names it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libwayland-client.so\nleak:libQt6WaylandClient.so\nleak:libEGL_mesa.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace {

constexpr char kProgram[] = BRASQUEL_BINARY;
constexpr char kLeakSuppressions[] = BRASQUEL_WAYLAND_LSAN_SUPPRESSIONS;
constexpr char kSocket[] = "brasquel-wayland";

bool OnPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Weston for the whole suite, started before the test application connects to it and stopped
// after the application has gone (GoogleTest tears environments down last-added first, and the
// application's is added on first use, after this one).
class Compositor : public testing::Environment {
 public:
  static const std::string& SkipReason() { return skip_; }
  static const std::string& RuntimeDir() { return runtimeDir_; }
  static const std::string& Log() { return log_; }

  void SetUp() override {
    if (!OnPath("weston")) {
      skip_ = "weston is not installed";
      return;
    }
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brasquel-wayland-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      skip_ = "no runtime directory";
      return;
    }
    runtimeDir_ = pattern;
    ::chmod(runtimeDir_.c_str(), 0700);  // as a session's runtime directory is
    log_ = runtimeDir_ + "/weston.log";
    std::vector<std::string> env = testsupport::CurrentEnvironment();
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    testsupport::SpawnRequest request;
    request.path = "weston";
    request.argv = {"weston", "--backend=headless-backend.so", std::string("--socket=") + kSocket,
                    "--idle-time=0", "--no-config"};
    request.env = env;
    request.output = log_;
    pid_ = testsupport::Spawn(request);
    const std::string socket = runtimeDir_ + "/" + kSocket;
    if (pid_ <= 0 || !testsupport::WaitUntil([&] { return std::filesystem::exists(socket); })) {
      failure_ = "weston did not come up; its log:\n" + testsupport::ReadFileBytes(log_);
      return;
    }
    // This process speaks Wayland from now on, and nothing else: no X server to fall back to.
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", kSocket, 1);
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    ::unsetenv("DISPLAY");
  }
  void TearDown() override {
    testsupport::EndProcess(pid_, SIGTERM);
    if (!runtimeDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(runtimeDir_, ignored);
    }
  }
  static const std::string& Failure() { return failure_; }

 private:
  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string runtimeDir_;
  static inline std::string log_;
  pid_t pid_ = 0;
};

const auto* const kCompositor = testing::AddGlobalTestEnvironment(new Compositor);

class FormWaylandTest : public apptest::StartUpTest {
 protected:
  void SetUp() override {
    if (!Compositor::SkipReason().empty()) GTEST_SKIP() << Compositor::SkipReason();
    ASSERT_TRUE(Compositor::Failure().empty()) << Compositor::Failure();
    StartUpTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "wayland");
  }
};

TEST_F(FormWaylandTest, TheWindowComesUpAndRESYNCsHintSaysWhereTheKeyWorks) {
  AddFormDevices();
  const plat::MessagePump pump;
  Start(std::string(testsupport::kFormPortSettings));
  form_->Window().show();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    const QWindow* window = form_->Window().windowHandle();
    return window != nullptr && window->isExposed();
  })) << "the compositor never showed the window";
  EXPECT_TRUE(testsupport::FormPortsOpen(*form_));
  EXPECT_EQ(form_->Button1->Widget()->toolTip().toStdString(),
            std::string(TForm1::kResyncHint) + "\n" + TForm1::kHotkeyX11OnlyHint);
  EXPECT_NE(std::string(TForm1::kHotkeyX11OnlyHint).find("X11 only"), std::string::npos);
  EXPECT_NE(std::string(TForm1::kHotkeyX11OnlyHint).find("\"Learn\""), std::string::npos);
  EXPECT_FALSE(form_->HotkeyRetry->Enabled()) << "nothing to wait for: nobody holds the key";
  // RESYNC by mouse sends the beat note.
  form_->Button1->Click();
  EXPECT_EQ(backend_->SentCount(devices_.out), 1u);
  // Where no key can be had, "Learn" is the remote RESYNC: a pedal learned from data input 1,
  // then pressed, sends the beat note where it arrives (and is not relayed).
  form_->btnLearn->Click();
  backend_->FeedShort(devices_.dataIn1, 0x7F40B0);
  ASSERT_TRUE(testsupport::WaitFor([&] {
    plat::DispatchPostedMessages();
    return !form_->Learning();
  })) << "the pedal was not learned";
  EXPECT_EQ(form_->ResyncTrigger().Status(), 0xB0);
  EXPECT_NE(form_->Button1->Widget()->toolTip().toStdString().find("CC 64 on channel 1"),
            std::string::npos);
  backend_->ClearSent(devices_.out);
  backend_->FeedShort(devices_.dataIn1, 0x7F40B0);
  ASSERT_TRUE(backend_->WaitForSent(devices_.out, 1, std::chrono::seconds(5)));
  EXPECT_EQ(backend_->Sent(devices_.out).at(0).shortMessage, 0x7F4090u);
  EXPECT_TRUE(errors_->messages.empty());
}

// The program as a user starts it in a Wayland session without X: it shows its window (the
// compositor configures it, and it gets a buffer) and a SIGTERM ends it as its close does,
// settings written.
TEST_F(FormWaylandTest, TheProgramStartsWithoutAnXServerAndEndsCleanly) {
  const testsupport::StartUpDir dir;  // the program's working directory
  const std::string stderrPath = dir.Dir() + "/stderr.txt";
  std::vector<std::string> env;
  for (const std::string& entry : testsupport::CurrentEnvironment()) {
    // Qt chooses its platform itself, as in a user's session; the program's MIDI system is
    // whatever this machine has (none, here: the program says so and runs on).
    if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
        entry.rfind("LSAN_OPTIONS=", 0) == 0 || entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  // The client's side of the protocol on stderr: what the window asked of the compositor.
  env.push_back("WAYLAND_DEBUG=client");
  // A sanitizer build of the program: leaks inside the system's libraries are not its own.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("LSAN_OPTIONS=") + (lsan != nullptr ? lsan : "") +
                ":suppressions=" + kLeakSuppressions + ":print_suppressions=0");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":fast_unwind_on_malloc=0");
  testsupport::SpawnRequest request;
  request.path = kProgram;
  request.argv = {kProgram};
  request.env = env;
  request.dir = dir.Dir();
  request.output = stderrPath;
  pid_t pid = testsupport::Spawn(request);
  ASSERT_GT(pid, 0);
  // Its main window: the toplevel with the window's minimum size, configured by the compositor
  // (an event, not a request of ours: no "->"), with a buffer attached to show.
  const auto mainWindowShown = [&] {
    const std::string output = testsupport::ReadFileBytes(stderrPath);
    const std::size_t request = output.find(".set_min_size(400, 300)");
    const std::size_t name = output.rfind("xdg_toplevel@", request);
    if (request == std::string::npos || name == std::string::npos) return false;
    const std::string toplevel = output.substr(name, request - name);
    const std::size_t configured = output.find("] " + toplevel + ".configure(", request);
    return configured != std::string::npos &&
           output.find(".attach(wl_buffer@", configured) != std::string::npos;
  };
  const bool shown = testsupport::WaitUntil(mainWindowShown, std::chrono::seconds(30),
                                            std::chrono::milliseconds(50));
  ::kill(pid, SIGTERM);
  int status = 0;
  const bool ended =
      testsupport::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                             std::chrono::seconds(20), std::chrono::milliseconds(20));
  if (!ended) testsupport::EndProcess(pid, SIGKILL);
  const std::string output = testsupport::ReadFileBytes(stderrPath);
  const std::string tail = output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
  EXPECT_TRUE(shown) << "no window came up; the end of its stderr:\n" << tail;
  ASSERT_TRUE(ended) << "SIGTERM did not end it";
  ASSERT_TRUE(WIFEXITED(status)) << "it ended by signal " << WTERMSIG(status) << ":\n" << tail;
  EXPECT_EQ(WEXITSTATUS(status), 0) << tail;
  EXPECT_TRUE(dir.HasSettings()) << "the close did not write the settings";
  EXPECT_EQ(output.find("qt.qpa"), std::string::npos) << "Qt's platform complained:\n" << tail;
}

}  // namespace
