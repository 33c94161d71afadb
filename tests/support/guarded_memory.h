// Arrays placed flush against pages that the process may not touch, so that a
// single element read or written outside an array faults at once instead of
// quietly reading or overwriting a neighbour. Used where the library is handed
// raw addresses: every vector load and store at either end of every array is
// then checked by the MMU, whatever the vector width or masking trick.
//
// Each array gets its own mapping: one inaccessible page, the pages that hold
// the array, one inaccessible page. Accessible bytes next to the array
// ("slack") are filled with a pattern, so that a stray write on the unguarded
// side is found by SlackIntact() even though it cannot fault. One mapping can
// be re-placed for any count up to its capacity, which keeps a sweep over
// thousands of shapes from spending its time creating mappings.
#ifndef QUILLET_TESTS_GUARDED_MEMORY_H_
#define QUILLET_TESTS_GUARDED_MEMORY_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillet_test {

enum class Placement {
  // The last element ends exactly where an inaccessible page begins: catches
  // over-reads such as a full vector load for a partial tail.
  kEndAtGuard,
  // The first element starts exactly where an inaccessible page ends: catches
  // under-reads such as a tail loaded as the vector that ends at the last
  // element. The array is page-aligned.
  kStartAfterGuard,
  // As kStartAfterGuard but 8 bytes further on, so that the array is
  // misaligned for every vector width: catches aligned loads and stores of
  // unaligned host arrays. A one-element under-read then lands in slack
  // (reads are not caught there, writes are); two or more still fault.
  kStartAfterGuardOff8,
};

inline const char* PlacementName(Placement placement) {
  switch (placement) {
    case Placement::kEndAtGuard:
      return "end-at-guard";
    case Placement::kStartAfterGuard:
      return "start-after-guard";
    case Placement::kStartAfterGuardOff8:
      return "start-after-guard+8";
  }
  return "?";
}

inline std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

enum class Access {
  // The code under test may read and write the array.
  kReadWrite,
  // The code under test sees a read-only view, so that writing to an input
  // faults. The test fills it through a second, writable view of the same
  // memory (operator[]), so that refilling an input for each of thousands of
  // shapes needs no system call (changing the protection would take two per
  // refill).
  kReadOnly,
};

enum class Reserve {
  kCommit,     // ordinary memory
  kNoReserve,  // MAP_NORESERVE: untouched pages cost nothing and read as zero
               // (kReadWrite only: a read-only view is backed by a memfd,
               // whose holes take memory once read)
};

template <class T>
class GuardedArray {
 public:
  static constexpr unsigned char kSlackByte = 0xA5;
  // Slack checked on each side of the array: stray vector accesses land
  // within a few vector widths of an end.
  static constexpr std::size_t kSlackWindow = 256;

  // Room for `capacity` elements, placed for `capacity` until Place() says
  // otherwise. capacity == 0 gives a pointer to the start of an inaccessible
  // page, so that an array the callee must not touch faults on any access.
  explicit GuardedArray(std::size_t capacity, Placement placement = Placement::kEndAtGuard,
                        Access access = Access::kReadWrite, Reserve reserve = Reserve::kCommit)
      : placement_(placement), capacity_(capacity) {
    const std::size_t page = PageSize();
    const std::size_t bytes = capacity * sizeof(T) + Offset();
    body_bytes_ = capacity == 0 ? 0 : (bytes + page - 1) / page * page;
    map_bytes_ = body_bytes_ + 2 * page;
    const int flags =
        MAP_PRIVATE | MAP_ANONYMOUS | (reserve == Reserve::kNoReserve ? MAP_NORESERVE : 0);
    void* map = mmap(nullptr, map_bytes_, PROT_NONE, flags, -1, 0);
    if (map == MAP_FAILED) Fail("mmap");
    base_ = static_cast<unsigned char*>(map);
    body_ = alias_ = base_ + page;
    if (body_bytes_ != 0 && access == Access::kReadWrite) {
      if (mprotect(body_, body_bytes_, PROT_READ | PROT_WRITE) != 0) Fail("mprotect");
    } else if (body_bytes_ != 0) {
      const int fd = memfd_create("quillet-guarded", MFD_CLOEXEC);
      if (fd < 0) Fail("memfd_create");
      const bool ok =
          ftruncate(fd, static_cast<off_t>(body_bytes_)) == 0 &&
          mmap(body_, body_bytes_, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
          (map = mmap(nullptr, body_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) !=
              MAP_FAILED;
      const int saved = errno;
      close(fd);
      errno = saved;
      if (!ok) Fail("read-only view");
      alias_ = static_cast<unsigned char*>(map);
    }
    Place(capacity);
  }

  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  ~GuardedArray() {
    if (alias_ != body_) munmap(alias_, body_bytes_);
    munmap(base_, map_bytes_);
  }

  // Re-places the array for `count` <= capacity elements (contents are not
  // kept) and refills the slack next to it.
  void Place(std::size_t count) {
    if (count > capacity_) throw std::length_error("guarded array: count above capacity");
    count_ = count;
    std::size_t first = Offset();
    if (placement_ == Placement::kEndAtGuard || capacity_ == 0) {
      first = body_bytes_ - count * sizeof(T);
    }
    first_ = first;
    if (capacity_ == 0) return;
    // Only the slack is written: a large kNoReserve array stays unbacked.
    std::memset(alias_ + first_ - BytesBefore(), kSlackByte, BytesBefore());
    std::memset(alias_ + first_ + count_ * sizeof(T), kSlackByte, BytesAfter());
  }

  // The array as the code under test sees it.
  T* data() const { return reinterpret_cast<T*>(body_ + first_); }
  std::size_t size() const { return count_; }
  Placement placement() const { return placement_; }
  // Element i as the test fills and reads it (writable even for kReadOnly).
  T& operator[](std::size_t i) const { return reinterpret_cast<T*>(alias_ + first_)[i]; }

  // Whether the accessible bytes next to the array still hold the pattern.
  bool SlackIntact() const {
    return Filled(alias_ + first_ - BytesBefore(), BytesBefore()) &&
           Filled(alias_ + first_ + count_ * sizeof(T), BytesAfter());
  }

  // For a kReadWrite array filled once (say, a huge one): from now on the
  // code under test may only read it.
  void MakeReadOnly() {
    if (body_bytes_ != 0 && mprotect(body_, body_bytes_, PROT_READ) != 0) Fail("mprotect");
  }

 private:
  std::size_t Offset() const { return placement_ == Placement::kStartAfterGuardOff8 ? 8 : 0; }
  std::size_t BytesBefore() const { return first_ < kSlackWindow ? first_ : kSlackWindow; }
  std::size_t BytesAfter() const {
    if (capacity_ == 0) return 0;
    const std::size_t room = body_bytes_ - first_ - count_ * sizeof(T);
    return room < kSlackWindow ? room : kSlackWindow;
  }

  static bool Filled(const unsigned char* p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
      if (p[i] != kSlackByte) return false;
    }
    return true;
  }

  [[noreturn]] static void Fail(const char* what) {
    throw std::runtime_error(std::string("guarded array: ") + what + ": " + std::strerror(errno));
  }

  Placement placement_;
  std::size_t capacity_;
  unsigned char* base_ = nullptr;   // whole mapping, guard pages included
  unsigned char* body_ = nullptr;   // the accessible pages as the code under test sees them
  unsigned char* alias_ = nullptr;  // the same pages, writable (== body_ for kReadWrite)
  std::size_t map_bytes_ = 0;
  std::size_t body_bytes_ = 0;
  std::size_t first_ = 0;  // offset of the first element in the body
  std::size_t count_ = 0;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_GUARDED_MEMORY_H_
