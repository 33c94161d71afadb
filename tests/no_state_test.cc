// The library keeps no state and leaves the host's process as it found it:
//  - no heap use during calls (malloc and friends are interposed and counted);
//  - calls from many threads at once give the results of single calls (run
//    under ThreadSanitizer by scripts/ci/30-tsan.sh, which also reports races
//    on any hidden shared state);
//  - loading, calling and unloading leave the floating-point control bits
//    (MXCSR rounding, FTZ, DAZ, exception masks; the x87 control word) alone,
//    and a host's own rounding or flush mode survives the calls;
//  - a fresh load, calls and unload in an empty directory print nothing,
//    create no files, and leave the environment, file descriptors, threads
//    and signal handlers as they were;
//  - the image exports exactly the two functions, imports nothing that
//    allocates, prints, reads files or starts threads, has no writable data
//    and no load-time constructors of its own.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fenv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernels.h"
#include "quillet.h"
#include "reference.h"

#ifndef QUILLET_TEST_SANITIZED
#define QUILLET_TEST_SANITIZED 0
#endif

// ------------------------------------------------------------ heap counting
//
// The program replaces the C library's allocator entry points with counting
// wrappers around glibc's own (__libc_*). Symbols defined in the executable
// take precedence for every shared object, the library image included, and
// operator new goes through malloc. Sanitizer runtimes replace malloc
// themselves, so sanitized builds skip this part.
#if !QUILLET_TEST_SANITIZED
namespace {
std::atomic<bool> g_count_heap{false};
std::atomic<long> g_heap_calls{0};
inline void NoteHeapCall() {
  if (g_count_heap.load(std::memory_order_relaxed)) g_heap_calls.fetch_add(1);
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept {
  if (p != nullptr) NoteHeapCall();
  __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  NoteHeapCall();
  *out = __libc_memalign(alignment, size);
  return *out != nullptr ? 0 : ENOMEM;
}
void* valloc(std::size_t size) noexcept {
  NoteHeapCall();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}
}  // extern "C"
#endif  // !QUILLET_TEST_SANITIZED

namespace {

using PreSumFn = decltype(&pre_sum);
using CalcDevBinaryFn = decltype(&calc_dev_binary);

// ------------------------------------------------------------ problems

// Inputs and outputs of one shape. With `special`, the inputs are full of
// values that raise floating-point exceptions and take the scalar paths:
// NaN, infinities, signed zeros, subnormals, huge magnitudes, exp overflow
// and underflow, log(0), zero penalties on zero columns (1/0), zero weights
// against infinite terms (inf * 0).
struct Problem {
  Problem(std::int32_t rows, std::int32_t cols, std::uint64_t seed, bool special)
      : n(rows),
        p(cols),
        x(static_cast<std::size_t>(rows) * cols),
        y(rows),
        mu(rows),
        eta(rows),
        var_w(rows),
        w(rows),
        penalty(cols),
        sums(cols),
        resid_w(rows),
        info(cols),
        coef(cols),
        dev(cols) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double odd[] = {nan, inf, -inf, 0.0, -0.0, 4.9e-324, 2.2e-308, 1e300, -1e300, 1e-300};
    const double odd_eta[] = {800.0, -800.0, -36.7368005696771, 710.0, nan, -745.2, 44.36, inf};
    for (std::size_t k = 0; k < x.size(); ++k) {
      x[k] = special && rng() % 6 == 0 ? odd[rng() % 10] : uniform(rng);
    }
    for (std::size_t j = 0; j < y.size(); ++j) {
      eta[j] = special && j % 4 == 1 ? odd_eta[rng() % 8] : uniform(rng);
      mu[j] = 1.0 / (1.0 + std::exp(-eta[j]));
      var_w[j] = mu[j] * (1.0 - mu[j]);
      w[j] = special && j % 9 == 4 ? (j % 2 ? 0.0 : inf) : 1.0 + static_cast<double>(rng() % 3);
      y[j] = special && j % 7 == 3 ? (j % 2 ? nan : 0.5) : static_cast<double>(rng() % 2);
    }
    for (std::size_t i = 0; i < penalty.size(); ++i) {
      penalty[i] = special && i % 5 == 2 ? (i % 2 ? -0.0 : 0.0) : 0.5;
      if (special && i % 5 == 2) {
        for (std::int32_t j = 0; j < n; ++j) x[i * static_cast<std::size_t>(n) + j] = 0.0;
      }
    }
  }

  std::int32_t n, p;
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
  std::vector<double> sums, resid_w, info, coef, dev;
};

// One way in: the exported functions (linked or resolved with dlsym) or one
// target's internal kernels.
struct Entry {
  std::string name;
  PreSumFn exported_pre_sum = nullptr;
  CalcDevBinaryFn exported_calc_dev_binary = nullptr;
  const quillet::KernelSet* kernels = nullptr;
};

void CallBoth(const Entry& e, Problem& q) {
  if (e.kernels == nullptr) {
    e.exported_pre_sum(q.x.data(), &q.n, &q.p, q.var_w.data(), q.w.data(), q.sums.data());
    e.exported_calc_dev_binary(q.x.data(), &q.n, &q.p, q.y.data(), q.mu.data(), q.eta.data(),
                               q.var_w.data(), q.w.data(), q.resid_w.data(), q.penalty.data(),
                               q.info.data(), q.coef.data(), q.dev.data());
    return;
  }
  const std::size_t n = static_cast<std::size_t>(q.n), p = static_cast<std::size_t>(q.p);
  e.kernels->pre_sum(q.x.data(), n, p, q.var_w.data(), q.w.data(), q.sums.data());
  e.kernels->calc_dev_binary(q.x.data(), n, p, q.y.data(), q.mu.data(), q.eta.data(),
                             q.var_w.data(), q.w.data(), q.resid_w.data(), q.penalty.data(),
                             q.info.data(), q.coef.data(), q.dev.data());
}

// Every supported target in both variants, and the linked exported functions.
std::vector<Entry> AllEntries() {
  std::vector<Entry> out;
  for (quillet::Target t :
       {quillet::Target::kBaseline, quillet::Target::kAvx2, quillet::Target::kAvx512}) {
    if (!quillet::TargetSupported(t)) continue;
    for (const quillet::KernelSet* k : {&quillet::KernelsFor(t), &quillet::KernelsForLibm(t)}) {
      out.push_back({k->name, nullptr, nullptr, k});
    }
  }
  out.push_back({"exported", &pre_sum, &calc_dev_binary, nullptr});
  return out;
}

bool SameOutputs(const Problem& a, const Problem& b) {
  auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof u[0]) == 0;
  };
  return same(a.sums, b.sums) && same(a.resid_w, b.resid_w) && same(a.info, b.info) &&
         same(a.coef, b.coef) && same(a.dev, b.dev);
}

// ------------------------------------------------------------ heap

TEST(NoHeap, CallsAllocateAndFreeNothing) {
#if QUILLET_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime owns malloc in this build";
#else
  // The counter sees calls from other shared objects (strdup allocates inside
  // the C library) and from operator new; otherwise a zero would prove nothing.
  g_heap_calls = 0;
  g_count_heap = true;
  char* copy = strdup("quillet");
  int* boxed = new int(7);
  // Both must really happen: a compiler may drop an allocation whose pointer
  // goes nowhere (clang removes this new/delete pair without it).
  asm volatile("" : : "r"(copy), "r"(boxed) : "memory");
  g_count_heap = false;
  std::free(copy);
  delete boxed;
  ASSERT_GE(g_heap_calls.load(), 2) << "malloc interposition is not in effect";

  for (const Entry& e : AllEntries()) {
    for (bool special : {false, true}) {
      Problem q(45, 37, 11, special);
      g_heap_calls = 0;
      g_count_heap = true;
      CallBoth(e, q);
      g_count_heap = false;
      EXPECT_EQ(g_heap_calls.load(), 0) << e.name << (special ? ", special values" : "");
    }
  }
#endif
}

// ------------------------------------------------------------ threads

// Eight threads, each with its own arrays of its own shape, call every entry
// over and over at the same time. Each call must give exactly what the same
// entry gave on its own before the threads started. Under ThreadSanitizer a
// write to anything shared between calls is reported as a race as well.
TEST(Concurrency, ParallelCallsMatchSingleCalls) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  const std::vector<Entry> entries = AllEntries();
  struct Work {
    std::vector<Problem> problems;  // one per entry
    std::vector<Problem> expected;  // one per entry, computed alone
    int mismatches = 0;
    std::string first_mismatch;
  };
  std::vector<Work> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const std::int32_t n = 13 + 9 * t, p = 5 + 7 * t;
    for (const Entry& e : entries) {
      work[t].problems.emplace_back(n, p, 100 + t, t % 2 == 1);
      work[t].expected.emplace_back(n, p, 100 + t, t % 2 == 1);
      CallBoth(e, work[t].expected.back());
    }
  }
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Work& mine = work[t];
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
          Problem& q = mine.problems[k];
          for (std::vector<double>* out : {&q.sums, &q.resid_w, &q.info, &q.coef, &q.dev}) {
            std::fill(out->begin(), out->end(), -1.0);
          }
          CallBoth(entries[k], q);
          if (!SameOutputs(q, mine.expected[k]) && mine.mismatches++ == 0) {
            mine.first_mismatch = entries[k].name + " in round " + std::to_string(round);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(work[t].mismatches, 0) << "thread " << t << ", first: " << work[t].first_mismatch;
  }
}

// ------------------------------------------------------------ helpers

std::string TempDir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / tag).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A private copy of the image: glibc then maps it as a separate object, so
// that its load and unload really happen in this test, although the program
// already has the original loaded.
struct ImageCopy {
  ImageCopy() : dir(TempDir("quillet-image")), path(dir + "/libQuillet-copy.so") {
    std::filesystem::copy_file(QUILLET_LIBRARY_PATH, path);
  }
  ~ImageCopy() { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

// The floating-point control state: MXCSR without its six exception flags,
// and the x87 control word.
struct FpControl {
  unsigned mxcsr;
  unsigned short x87;
  bool operator==(const FpControl& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
};

FpControl ReadFpControl() {
  FpControl c;
  c.mxcsr = _mm_getcsr() & ~0x3Fu;
  __asm__ __volatile__("fnstcw %0" : "=m"(c.x87));
  return c;
}

// The state as the process started, taken before any test has called the
// library: the reference for every check, so that a bit leaked by one test's
// calls cannot become the next test's "before".
const FpControl kAtStart = ReadFpControl();

::testing::AssertionResult SameControl(const FpControl& before, const FpControl& after) {
  if (before == after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << std::hex << "MXCSR control " << before.mxcsr << " -> " << after.mxcsr
         << ", x87 control word " << before.x87 << " -> " << after.x87;
}

// ------------------------------------------------------------ floating point

TEST(FloatingPointEnvironment, LoadCallsAndUnloadKeepTheControlBits) {
  ImageCopy image;
  const FpControl start = ReadFpControl();
  ASSERT_TRUE(SameControl(kAtStart, start)) << "before this test";
  void* handle = dlopen(image.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_TRUE(SameControl(start, ReadFpControl())) << "after dlopen";
  Entry copy{"copy", reinterpret_cast<PreSumFn>(dlsym(handle, "pre_sum")),
             reinterpret_cast<CalcDevBinaryFn>(dlsym(handle, "calc_dev_binary")), nullptr};
  ASSERT_NE(copy.exported_pre_sum, nullptr);
  ASSERT_NE(copy.exported_calc_dev_binary, nullptr);
  ASSERT_NE(copy.exported_pre_sum, &pre_sum) << "the copy was not loaded as a separate object";
  for (bool special : {false, true}) {
    Problem q(29, 41, 5, special);
    CallBoth(copy, q);
    EXPECT_TRUE(SameControl(start, ReadFpControl())) << "after calls, special " << special;
  }
  ASSERT_EQ(dlclose(handle), 0) << dlerror();
  EXPECT_TRUE(SameControl(start, ReadFpControl())) << "after dlclose";
}

// Exception flags may be raised by the calls; the control bits may not move.
TEST(FloatingPointEnvironment, EveryEntryKeepsTheControlBits) {
  for (const Entry& e : AllEntries()) {
    Problem q(37, 45, 17, true);
    CallBoth(e, q);
    EXPECT_TRUE(SameControl(kAtStart, ReadFpControl())) << e.name;
  }
}

// A host may run in any rounding mode or flush subnormals. The results are
// then whatever IEEE arithmetic gives; the calls must still complete and
// leave the host's mode exactly as it was.
TEST(FloatingPointEnvironment, HostModesSurviveTheCalls) {
  struct Mode {
    const char* name;
    int rounding;
    unsigned mxcsr_extra;  // FTZ (bit 15) and DAZ (bit 6)
  };
  const Mode modes[] = {{"downward", FE_DOWNWARD, 0},
                        {"upward", FE_UPWARD, 0},
                        {"toward zero", FE_TOWARDZERO, 0},
                        {"nearest, FTZ and DAZ", FE_TONEAREST, 0x8040u},
                        {"upward, FTZ and DAZ", FE_UPWARD, 0x8040u}};
  const unsigned saved_mxcsr = _mm_getcsr();
  const int saved_rounding = fegetround();
  for (const Mode& m : modes) {
    ASSERT_EQ(fesetround(m.rounding), 0);
    _mm_setcsr(_mm_getcsr() | m.mxcsr_extra);
    const FpControl host = ReadFpControl();
    for (const Entry& e : AllEntries()) {
      for (bool special : {false, true}) {
        Problem q(41, 35, 23, special);
        CallBoth(e, q);
        EXPECT_EQ(fegetround(), m.rounding) << m.name << ", " << e.name;
        EXPECT_TRUE(SameControl(host, ReadFpControl())) << m.name << ", " << e.name;
      }
    }
    fesetround(saved_rounding);
    _mm_setcsr(saved_mxcsr);
  }
}

// ------------------------------------------------------------ load and unload

// What a library could change in its host without printing anything.
struct ProcessState {
  std::vector<std::string> environment;
  std::string cwd;
  std::set<std::string> fds;
  std::size_t threads = 0;
  std::vector<std::pair<std::uintptr_t, int>> signal_handlers;
  FpControl fp{};

  static ProcessState Capture() {
    ProcessState s;
    for (char** e = environ; *e != nullptr; ++e) s.environment.emplace_back(*e);
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) s.cwd = buf;
    s.fds = Entries("/proc/self/fd");
    s.threads = Entries("/proc/self/task").size();
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) != 0) continue;
      s.signal_handlers.emplace_back(reinterpret_cast<std::uintptr_t>(sa.sa_handler),
                                     sa.sa_flags);
    }
    s.fp = ReadFpControl();
    return s;
  }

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
  kFpChanged = 128,
};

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

// A child process with stdout and stderr sent to files moves into an empty
// directory (also its HOME and TMPDIR), loads a fresh copy of the image,
// calls both functions, unloads it and reports by exit code what changed.
TEST(LoadUnload, SilentAndLeavesNoTrace) {
  ImageCopy image;
  const std::string empty = TempDir("quillet-empty");
  const std::string logs = TempDir("quillet-logs");
  const std::string out_path = logs + "/stdout", err_path = logs + "/stderr";
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kLoadFailed);
    close(out);
    close(err);
    if (chdir(empty.c_str()) != 0 || setenv("HOME", empty.c_str(), 1) != 0 ||
        setenv("TMPDIR", empty.c_str(), 1) != 0) {
      _exit(kLoadFailed);
    }
    Problem ordinary(33, 21, 3, false), special(33, 21, 4, true);
    const ProcessState before = ProcessState::Capture();
    void* handle = dlopen(image.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) _exit(kLoadFailed);
    Entry copy{"copy", reinterpret_cast<PreSumFn>(dlsym(handle, "pre_sum")),
               reinterpret_cast<CalcDevBinaryFn>(dlsym(handle, "calc_dev_binary")), nullptr};
    if (copy.exported_pre_sum == nullptr || copy.exported_calc_dev_binary == nullptr) {
      _exit(kLoadFailed);
    }
    int findings = copy.exported_pre_sum == &pre_sum ? kNotFresh : 0;
    CallBoth(copy, ordinary);
    CallBoth(copy, special);
    if (dlclose(handle) != 0) _exit(kLoadFailed);
    if (dlopen(image.path.c_str(), RTLD_NOW | RTLD_NOLOAD) != nullptr) findings |= kNotFresh;
    const ProcessState after = ProcessState::Capture();
    if (after.environment != before.environment) findings |= kEnvironmentChanged;
    if (after.cwd != before.cwd) findings |= kCwdChanged;
    if (after.fds != before.fds) findings |= kFdsChanged;
    if (after.threads != before.threads) findings |= kThreadsChanged;
    if (after.signal_handlers != before.signal_handlers) findings |= kSignalsChanged;
    if (!(after.fp == before.fp)) findings |= kFpChanged;
    _exit(findings);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << DescribeFindings(WEXITSTATUS(status));
  EXPECT_EQ(std::filesystem::file_size(out_path), 0u) << "the library wrote to stdout";
  EXPECT_EQ(std::filesystem::file_size(err_path), 0u) << "the library wrote to stderr";
  EXPECT_TRUE(std::filesystem::is_empty(empty)) << "the library created files in " << empty;
  std::filesystem::remove_all(empty);
  std::filesystem::remove_all(logs);
}

// ------------------------------------------------------------ the image

// The ELF image as the linker wrote it: its sections, symbol tables and
// segments, read from the file.
class ElfImage {
 public:
  struct Symbol {
    std::string name;
    unsigned type, bind;
    std::uint16_t section;
    std::uint64_t value;
  };

  explicit ElfImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64) {
      throw std::runtime_error(std::string(path) + " is not a 64-bit ELF file");
    }
    header_ = At<Elf64_Ehdr>(0);
    for (unsigned i = 0; i < header_.e_shnum; ++i) {
      sections_.push_back(At<Elf64_Shdr>(header_.e_shoff + i * sizeof(Elf64_Shdr)));
    }
    for (unsigned i = 0; i < header_.e_phnum; ++i) {
      segments_.push_back(At<Elf64_Phdr>(header_.e_phoff + i * sizeof(Elf64_Phdr)));
    }
  }

  // The symbols of the first section of a type (SHT_DYNSYM or SHT_SYMTAB).
  std::vector<Symbol> Symbols(std::uint32_t table) const {
    std::vector<Symbol> out;
    for (const Elf64_Shdr& s : sections_) {
      if (s.sh_type != table) continue;
      const Elf64_Shdr& strings = sections_.at(s.sh_link);
      for (std::uint64_t off = s.sh_entsize; off + sizeof(Elf64_Sym) <= s.sh_size;
           off += s.sh_entsize) {
        const Elf64_Sym sym = At<Elf64_Sym>(s.sh_offset + off);
        out.push_back({String(strings, sym.st_name),
                       static_cast<unsigned>(ELF64_ST_TYPE(sym.st_info)),
                       static_cast<unsigned>(ELF64_ST_BIND(sym.st_info)), sym.st_shndx,
                       sym.st_value});
      }
      break;
    }
    return out;
  }

  const Elf64_Shdr* Section(const char* name) const {
    const Elf64_Shdr& names = sections_.at(header_.e_shstrndx);
    for (const Elf64_Shdr& s : sections_) {
      if (String(names, s.sh_name) == name) return &s;
    }
    return nullptr;
  }

  // Whether a symbol lives in memory that stays writable once loaded:
  // writable sections other than those that the loader makes read-only
  // after relocation (PT_GNU_RELRO), and thread-local storage.
  bool InWritableData(const Symbol& s) const {
    if (s.section == SHN_UNDEF || s.section >= sections_.size()) return false;
    const Elf64_Shdr& sec = sections_[s.section];
    if (sec.sh_flags & SHF_TLS) return true;
    if (!(sec.sh_flags & SHF_WRITE)) return false;
    for (const Elf64_Phdr& ph : segments_) {
      if (ph.p_type == PT_GNU_RELRO && s.value >= ph.p_vaddr &&
          s.value < ph.p_vaddr + ph.p_memsz) {
        return false;
      }
    }
    return true;
  }

 private:
  template <class T>
  T At(std::uint64_t offset) const {
    if (offset + sizeof(T) > bytes_.size()) throw std::runtime_error("truncated ELF file");
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof v);
    return v;
  }

  std::string String(const Elf64_Shdr& table, std::uint32_t index) const {
    std::string s;
    for (std::uint64_t i = table.sh_offset + index; i < bytes_.size() && bytes_[i] != 0; ++i) {
      s += static_cast<char>(bytes_[i]);
    }
    return s;
  }

  std::vector<unsigned char> bytes_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Shdr> sections_;
  std::vector<Elf64_Phdr> segments_;
};

TEST(Image, ExportsExactlyTheTwoFunctions) {
  const ElfImage image(QUILLET_LIBRARY_PATH);
  std::set<std::string> exported;
  for (const ElfImage::Symbol& s : image.Symbols(SHT_DYNSYM)) {
    if (s.section == SHN_UNDEF || s.name.empty()) continue;
    exported.insert(s.name);
    EXPECT_EQ(s.type, static_cast<unsigned>(STT_FUNC)) << s.name;
    EXPECT_EQ(s.bind, static_cast<unsigned>(STB_GLOBAL)) << s.name;
  }
  EXPECT_EQ(exported, (std::set<std::string>{"calc_dev_binary", "pre_sum"}));

  // And a host that looks up any other name the image defines finds nothing
  // of the image's (a hit in one of its dependencies is not the image's).
  void* handle = dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  Dl_info self{};
  ASSERT_NE(dladdr(dlsym(handle, "pre_sum"), &self), 0);
  int looked_up = 0;
  for (const ElfImage::Symbol& s : image.Symbols(SHT_SYMTAB)) {
    if (s.section == SHN_UNDEF || s.name.empty() || exported.count(s.name)) continue;
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    ++looked_up;
    void* found = dlsym(handle, s.name.c_str());
    Dl_info where{};
    if (found != nullptr && dladdr(found, &where) != 0) {
      EXPECT_NE(where.dli_fbase, self.dli_fbase) << s.name << " is visible to hosts";
    }
  }
  dlclose(handle);
  if (image.Section(".symtab") != nullptr) {
    EXPECT_GT(looked_up, 0);
  }
}

// What the image needs and holds, read from its tables: only the C library
// functions it may call, no data that stays writable, no constructors of its
// own. Sanitizer builds add their runtime's imports, data and constructors,
// so only the plain build is held to this.
TEST(Image, NeedsNothingButMathAndHoldsNoState) {
#if QUILLET_TEST_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes add imports, data and constructors";
#else
  const ElfImage image(QUILLET_LIBRARY_PATH);
  // exp, log and fma from libm; the C library's record of CPU features;
  // block copies the compiler may emit; and the weak references that every
  // shared object gets from the toolchain's start files.
  const std::set<std::string> allowed_imports = {
      "exp", "log", "fma", "__x86_get_cpuid_feature_leaf", "_dl_x86_get_cpu_features",
      "memcpy", "memset", "memmove", "__cxa_finalize", "__gmon_start__",
      "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable"};
  for (const ElfImage::Symbol& s : image.Symbols(SHT_DYNSYM)) {
    if (s.section != SHN_UNDEF || s.name.empty()) continue;
    EXPECT_TRUE(allowed_imports.count(s.name)) << "the image imports " << s.name;
  }

  ASSERT_NE(image.Section(".symtab"), nullptr)
      << "the image has no symbol table; build it unstripped to check its data";
  // The start files' own bookkeeping: the once-only flag of the destructor
  // walk, the handle for __cxa_finalize and table markers.
  const std::set<std::string> toolchain_data = {"__dso_handle", "__TMC_END__", "__TMC_LIST__",
                                                "_GLOBAL_OFFSET_TABLE_", "_DYNAMIC"};
  for (const ElfImage::Symbol& s : image.Symbols(SHT_SYMTAB)) {
    if (s.type != STT_OBJECT && s.type != STT_TLS && s.type != STT_COMMON) continue;
    if (!image.InWritableData(s)) continue;
    if (toolchain_data.count(s.name) || s.name.rfind("completed.", 0) == 0) continue;
    ADD_FAILURE() << "writable data in the image: " << s.name;
  }

  // The start files register one constructor (frame_dummy) and one
  // destructor; anything more runs code of the library's own at load or
  // unload.
  for (const char* table : {".init_array", ".fini_array"}) {
    if (const Elf64_Shdr* s = image.Section(table)) {
      EXPECT_LE(s->sh_size, sizeof(void*)) << table << " has " << s->sh_size / sizeof(void*)
                                           << " entries";
    }
  }
  EXPECT_EQ(image.Section(".ctors"), nullptr);
  EXPECT_EQ(image.Section(".tdata"), nullptr) << "thread-local data";
  EXPECT_EQ(image.Section(".tbss"), nullptr) << "thread-local data";
#endif
}

}  // namespace
