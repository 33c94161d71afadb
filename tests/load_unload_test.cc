// A fresh load of the image, calls and unload, in a child process sitting in
// an empty directory, print nothing, create no files, and leave the
// environment, working directory, file descriptors, threads, signal handlers
// and floating-point control bits as they were.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "problem.h"
#include "process.h"

namespace {

using quillet_test::Values;

// What a library could change in its host without printing anything.
struct ProcessState {
  std::vector<std::string> environment;
  std::string cwd;
  // Holds names only, so a descriptor closed and reopened under the same number compares equal.
  std::set<std::string> fds;
  std::size_t threads = 0;
  // Handler address and flags of each signal that could be queried, in ascending signal number, so
  // two captures compare element by element.
  std::vector<std::pair<std::uintptr_t, int>> signal_handlers;
  quillet_test::FpControl fp{};

  // Reads the state without changing it. RunChild captures once before the load and once after the
  // unload, then compares field by field.
  static ProcessState Capture() {
    ProcessState s;
    for (char** e = environ; *e != nullptr; ++e) s.environment.emplace_back(*e);
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) s.cwd = buf;
    // The listing includes the descriptor opendir itself holds. It takes the lowest free number,
    // so it matches in both captures unless something leaked: with 0 to 2 open the set is 0 to 3,
    // and after a leak of 3 it is 0 to 4.
    s.fds = Entries("/proc/self/fd");
    s.threads = Entries("/proc/self/task").size();
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      // A null new action makes this a pure query. Signals that the C library refuses, such as
      // those it reserves for threads, are skipped.
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      s.signal_handlers.emplace_back(reinterpret_cast<std::uintptr_t>(sa.sa_handler),
                                     sa.sa_flags);
    }
    s.fp = quillet_test::ReadFpControl();
    return s;
  }

  // Returns the entry names without "." and "..", or an empty set if the directory can't be
  // opened.
  static std::set<std::string> Entries(const char* dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir)) {
      while (dirent* ent = readdir(d)) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) {
          names.insert(ent->d_name);
        }
      }
      closedir(d);
    }
    return names;
  }
};

// Exit codes of the child below, one bit per finding.
enum ChildFinding {
  kLoadFailed = 1,
  kNotFresh = 2,
  kEnvironmentChanged = 4,
  kCwdChanged = 8,
  kFdsChanged = 16,
  kThreadsChanged = 32,
  kSignalsChanged = 64,
  // The highest bit that fits: a parent sees only the low eight bits of an exit status.
  kFpChanged = 128,
};

// Joins the text of every set bit, so 20 (4 + 16) gives "environment variables changed; open file
// descriptors changed". Only a code with none of the bits falls back to the number.
std::string DescribeFindings(int code) {
  const std::pair<int, const char*> names[] = {
      {kLoadFailed, "dlopen or dlsym failed"},
      {kNotFresh, "the copy was not loaded as a separate object or stayed loaded"},
      {kEnvironmentChanged, "environment variables changed"},
      {kCwdChanged, "working directory changed"},
      {kFdsChanged, "open file descriptors changed"},
      {kThreadsChanged, "thread count changed"},
      {kSignalsChanged, "signal handlers changed"},
      {kFpChanged, "floating-point control bits changed"}};
  std::string out;
  for (const auto& [bit, text] : names) {
    if (code & bit) out += std::string(out.empty() ? "" : "; ") + text;
  }
  return out.empty() ? "exit code " + std::to_string(code) : out;
}

// The child: stdout and stderr sent to files, moved into an empty directory
// (also its HOME and TMPDIR), it loads a fresh copy of the image, calls both
// functions, unloads it and reports by exit code what changed.
[[noreturn]] void RunChild(const std::string& image, const std::string& empty,
                           const std::string& out_path, const std::string& err_path) {
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Setup failures share kLoadFailed with dlopen and dlsym, so that code can also mean the
  // redirection or the directory change failed.
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kLoadFailed);
  close(out);
  close(err);
  if (chdir(empty.c_str()) != 0 || setenv("HOME", empty.c_str(), 1) != 0 ||
      setenv("TMPDIR", empty.c_str(), 1) != 0) {
    _exit(kLoadFailed);
  }
  const quillet_test::Problem ordinary = quillet_test::MakeProblem(33, 21, 3, Values::kOrdinary);
  const quillet_test::Problem special = quillet_test::MakeProblem(33, 21, 4, Values::kSpecial);
  quillet_test::Outputs ordinary_out(ordinary), special_out(special);
  // Taken after the redirection, chdir and setenv, so the child's own changes belong to the
  // baseline and only load, calls and unload lie between the captures.
  const ProcessState before = ProcessState::Capture();
  // RTLD_NOW binds every function at load, so an unresolved one fails here and not in the middle
  // of a call.
  void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) _exit(kLoadFailed);
  const quillet_test::ImageFunctions copy(handle);
  if (!copy.Found()) _exit(kLoadFailed);
  int findings = copy.Separate() ? 0 : kNotFresh;
  copy.Call(ordinary, ordinary_out);
  copy.Call(special, special_out);
  if (dlclose(handle) != 0) _exit(kLoadFailed);
  // RTLD_NOLOAD maps nothing and yields a handle only if the object is still resident, so null
  // confirms that dlclose really unloaded it.
  if (dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) findings |= kNotFresh;
  const ProcessState after = ProcessState::Capture();
  if (after.environment != before.environment) findings |= kEnvironmentChanged;
  if (after.cwd != before.cwd) findings |= kCwdChanged;
  if (after.fds != before.fds) findings |= kFdsChanged;
  if (after.threads != before.threads) findings |= kThreadsChanged;
  if (after.signal_handlers != before.signal_handlers) findings |= kSignalsChanged;
  if (!(after.fp == before.fp)) findings |= kFpChanged;
  // Skips the exit handlers and stdio flushing inherited from the parent test program.
  _exit(findings);
}

TEST(LoadUnload, SilentAndLeavesNoTrace) {
  quillet_test::ImageCopy image;
  const std::string empty = quillet_test::TempDir("quillet-empty");
  const std::string logs = quillet_test::TempDir("quillet-logs");
  const std::string out_path = logs + "/stdout", err_path = logs + "/stderr";
  // Empties the stdio buffers first; otherwise the child would inherit pending text that a later
  // flush could put in its log files.
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // RunChild never returns, so everything below runs in the parent alone.
  if (pid == 0) RunChild(image.path, empty, out_path, err_path);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only after a normal exit, hence this check before it is read.
  ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << DescribeFindings(WEXITSTATUS(status));
  EXPECT_EQ(std::filesystem::file_size(out_path), 0u) << "the library wrote to stdout";
  EXPECT_EQ(std::filesystem::file_size(err_path), 0u) << "the library wrote to stderr";
  // The log files sit in a directory of their own, so they don't count here.
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "the library created files in " << empty;
  std::filesystem::remove_all(empty);
  std::filesystem::remove_all(logs);
}

}  // namespace
