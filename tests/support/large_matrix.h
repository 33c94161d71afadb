// A column-major matrix of more than 2^31 (or 2^32) entries that costs one
// block of columns in memory and little time.
//
// Memory: this machine has no shared zero page, so merely reading a sparse
// 32 GiB anonymous mapping would make it real memory. Instead one block of
// whole columns lives in a file in memory and is mapped over and over, back to
// back, into a reservation of address space: entry k of the matrix (counting
// from column 0) is entry k mod E of the block, E = rows * block_cols. Column
// i is therefore block column i mod block_cols, and a test needs the expected
// results of the block columns only.
//
// Time: setting up a page-table entry is slow on this virtual machine, and
// only part of a 32 GiB matrix's 4 KiB entries stay set up, so every pass
// over it through 4 KiB pages sets most of them up again and costs minutes.
// 2 MiB pages need 512 times fewer entries, and a pass costs about what the
// reads do. A file of the internal tmpfs (memfd) gets no 2 MiB pages here
// (shmem_enabled is "never"), but a tmpfs mounted with huge=always does: a
// short-lived child process mounts one in a private mount namespace of its
// own, creates an unnamed file there and hands its descriptor back. Where
// that is not allowed, the block is a memfd with 4 KiB pages (see
// huge_pages()).
//
// A block of 2 MiB pages must be a whole number of them: rows * block_cols a
// multiple of 2^18 entries. An odd number of rows, which leaves a partial row
// block at the end of every column for any lane width, then needs 2^18 block
// columns (BlockColumnsFor). Those need not all differ: the block may repeat
// a short period of distinct columns (RepeatColumns), so that a test still
// needs the expected results of that period only.
//
// The block is also mapped over a stretch of address space in front of column
// 0, continuing the same pattern backwards. A 32-bit index that wraps reads
// 2^32 entries too low; with the front stretch in place that read lands on
// mapped memory holding other values, so the bug shows up as a wrong result
// rather than a crash somewhere else in the process. (Choose E with an odd
// factor: then E does not divide 2^32 and the wrapped read never lands on the
// same values.) Past the last column there is nothing: the page after the
// matrix's last page is inaccessible.
//
// The matrix is read-only to the code under test; the block is filled through
// a separate writable view.
#ifndef QUILLET_TESTS_LARGE_MATRIX_H_
#define QUILLET_TESTS_LARGE_MATRIX_H_

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillet_test {

namespace large_matrix_detail {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

inline bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Runs in the child: a private mount namespace (directly as root, otherwise
// inside a user namespace of our own), a tmpfs with 2 MiB pages over /tmp in
// it, and an unnamed file there. Returns the file's descriptor or -1.
inline int OpenFileOnHugeTmpfs() {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return -1;
    // Files can only be created under a mapped user and group.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return -1;
    }
  }
  // Nothing mounted here may propagate back to the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
  if (mount("quillet-large-matrix", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
            "huge=always,mode=0700") != 0) {
    return -1;
  }
  return open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// A one-byte datagram with room for one passed descriptor, as sent and
// received by HugePageFile. Not copyable: msg points into the object.
struct FdMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// A descriptor of an unnamed file on a tmpfs that uses 2 MiB pages, or -1.
// The mount lives exactly as long as the file: nothing is left behind.
inline int HugePageFile() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    const int fd = OpenFileOnHugeTmpfs();
    if (fd < 0) _exit(1);
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    _exit(sendmsg(sv[1], &m.msg, 0) == 1 ? 0 : 1);
  }
  close(sv[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  int fd = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    FdMessage m;
    if (recvmsg(sv[0], &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) == 1) {
      const cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
      if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  close(sv[0]);
  return fd;
}

// Kilobytes of the mapping at `address` that are mapped with 2 MiB pages.
inline std::size_t HugeMappedKb(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const std::uintptr_t want = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {  // a mapping's first line
      inside = lo == want;
      continue;
    }
    std::istringstream fields(line);
    std::string key;
    std::size_t kb = 0;
    if (inside && (fields >> key >> kb) && (key == "ShmemPmdMapped:" || key == "FilePmdMapped:") &&
        kb > 0) {
      return kb;
    }
  }
  return 0;
}

}  // namespace large_matrix_detail

class RepeatedBlockMatrix {
 public:
  // A matrix of `rows` x `cols` whose columns cycle through a block of
  // `block_cols` columns, with at least `front_entries` entries of the same
  // pattern mapped before column 0. rows * block_cols * 8 bytes must be a
  // whole number of pages, and of 2 MiB for 2 MiB pages. Throws
  // std::runtime_error when the system refuses (for instance too little
  // address space).
  RepeatedBlockMatrix(std::size_t rows, std::size_t block_cols, std::size_t cols,
                      std::size_t front_entries = 0)
      : rows_(rows), block_cols_(block_cols), cols_(cols) {
    using large_matrix_detail::kHugePage;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    block_bytes_ = rows * block_cols * sizeof(double);
    if (rows == 0 || block_cols == 0 || block_bytes_ % page != 0) {
      throw std::invalid_argument("large matrix: the block must be whole pages");
    }
    const std::size_t front_blocks = (front_entries + block_entries() - 1) / block_entries();
    front_bytes_ = front_blocks * block_bytes_;
    // Whole pages up to the matrix's last entry, then one inaccessible page.
    const std::size_t matrix_bytes = (rows * cols * sizeof(double) + page - 1) / page * page;
    const std::size_t mapped = front_bytes_ + matrix_bytes;

    if (block_bytes_ % kHugePage == 0) fd_ = large_matrix_detail::HugePageFile();
    if (fd_ < 0) fd_ = memfd_create("quillet-large-matrix", MFD_CLOEXEC);
    if (fd_ < 0) Fail("memfd_create");
    if (ftruncate(fd_, static_cast<off_t>(block_bytes_)) != 0) Fail("ftruncate");
    // Allocates the block's pages now, 2 MiB ones where the file system has
    // them (only an optimisation: the first write would do it otherwise).
    (void)fallocate(fd_, 0, 0, static_cast<off_t>(block_bytes_));

    // Every view starts on a 2 MiB boundary, as 2 MiB pages need.
    reserved_bytes_ = block_bytes_ + mapped + page + kHugePage;
    void* base = mmap(nullptr, reserved_bytes_, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) Fail("reserving address space");
    reserved_ = static_cast<unsigned char*>(base);
    unsigned char* aligned = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(reserved_) + kHugePage - 1) & ~(kHugePage - 1));
    if (mmap(aligned, block_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0) ==
        MAP_FAILED) {
      Fail("mapping the block");
    }
    block_ = reinterpret_cast<double*>(aligned);
    unsigned char* matrix = aligned + block_bytes_;
    for (std::size_t off = 0; off < mapped; off += block_bytes_) {
      const std::size_t len = mapped - off < block_bytes_ ? mapped - off : block_bytes_;
      if (mmap(matrix + off, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd_, 0) == MAP_FAILED) {
        Fail("mapping the block again");
      }
    }
    data_ = reinterpret_cast<const double*>(matrix + front_bytes_);
    // Touching the whole block through the writable view maps it, in 2 MiB
    // pages if it has them.
    std::memset(block_, 0, block_bytes_);
    huge_pages_ = large_matrix_detail::HugeMappedKb(block_) * 1024 == block_bytes_;
  }

  RepeatedBlockMatrix(const RepeatedBlockMatrix&) = delete;
  RepeatedBlockMatrix& operator=(const RepeatedBlockMatrix&) = delete;
  ~RepeatedBlockMatrix() { Release(); }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t block_cols() const { return block_cols_; }
  std::size_t block_entries() const { return rows_ * block_cols_; }
  // Entries mapped before column 0 (a whole number of blocks).
  std::size_t front_entries() const { return front_bytes_ / sizeof(double); }
  // Whether the block is mapped with 2 MiB pages, which makes a pass over a
  // matrix of tens of GiB cost a second rather than minutes.
  bool huge_pages() const { return huge_pages_; }

  // The fewest block columns, a multiple of `period`, that make a block of
  // `rows` rows a whole number of 2 MiB pages.
  static constexpr std::size_t BlockColumnsFor(std::size_t rows, std::size_t period) {
    constexpr std::size_t kPageEntries = large_matrix_detail::kHugePage / sizeof(double);
    std::size_t cols = period;
    while (rows * cols % kPageEntries != 0) cols += period;
    return cols;
  }

  // Copies block columns [0, period) over the rest of the block, again and
  // again: block column k then holds what column k mod period holds, and so
  // does every column of the matrix when block_cols is a multiple of period.
  void RepeatColumns(std::size_t period) {
    if (period == 0 || block_cols_ % period != 0) {
      throw std::invalid_argument("large matrix: the period must divide the block columns");
    }
    const std::size_t bytes = rows_ * period * sizeof(double);
    for (std::size_t k = period; k < block_cols_; k += period) {
      std::memcpy(block_ + k * rows_, block_, bytes);
    }
  }

  // The block, column after column, writable (zero at first); what every
  // column of the matrix shows.
  double* block() { return block_; }
  const double* block_column(std::size_t k) const { return block_ + k * rows_; }
  std::size_t BlockColumnOf(std::size_t col) const { return col % block_cols_; }

  // The matrix as the code under test gets it (read-only).
  const double* data() const { return data_; }

  // Entry `offset` counted from column 0 (negative: in the front stretch), as
  // the pattern defines it, read from the block rather than the matrix.
  double PatternAt(std::int64_t offset) const {
    const std::int64_t e = static_cast<std::int64_t>(block_entries());
    return block_[((offset % e) + e) % e];
  }

  // Whether entry `offset` (counted as in PatternAt) is mapped.
  bool Mapped(std::int64_t offset) const {
    return offset >= -static_cast<std::int64_t>(front_entries()) &&
           offset < static_cast<std::int64_t>(rows_ * cols_);
  }

 private:
  void Release() {
    if (reserved_ != nullptr) munmap(reserved_, reserved_bytes_);
    if (fd_ >= 0) close(fd_);
    reserved_ = nullptr;
    fd_ = -1;
  }

  [[noreturn]] void Fail(const char* what) {
    const std::string why = std::strerror(errno);
    Release();
    throw std::runtime_error(std::string("large matrix: ") + what + ": " + why);
  }

  std::size_t rows_, block_cols_, cols_;
  std::size_t block_bytes_ = 0, front_bytes_ = 0, reserved_bytes_ = 0;
  int fd_ = -1;
  bool huge_pages_ = false;
  unsigned char* reserved_ = nullptr;  // the block view and the matrix, one reservation
  double* block_ = nullptr;
  const double* data_ = nullptr;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_LARGE_MATRIX_H_
