// Calls allocate and free nothing: the program replaces the C library's
// allocator entry points with counting wrappers around glibc's own
// (__libc_*), and every entry is called with ordinary and with special values
// while the counter runs. Symbols defined in the executable take precedence
// for every shared object, the library image included, and operator new goes
// through malloc. Sanitizer runtimes replace malloc themselves, so sanitized
// builds skip the check.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "entries.h"
#include "problem.h"

#ifndef QUILLET_TEST_SANITIZED
#define QUILLET_TEST_SANITIZED 0
#endif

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

using quillet_test::Entry;
using quillet_test::Values;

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

  for (const Entry& e : quillet_test::AllEntries()) {
    if (!quillet_test::EntrySupported(e)) continue;
    for (Values values : {Values::kOrdinary, Values::kSpecial}) {
      const quillet_test::Problem pr = quillet_test::MakeProblem(45, 37, 11, values);
      quillet_test::Outputs out(pr);
      g_heap_calls = 0;
      g_count_heap = true;
      quillet_test::Call(e, pr, out);
      g_count_heap = false;
      EXPECT_EQ(g_heap_calls.load(), 0)
          << e << (values == Values::kSpecial ? ", special values" : "");
    }
  }
#endif
}

}  // namespace
