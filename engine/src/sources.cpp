// Column sources: PLINK 1 .bed files, matrices in memory and .npy files.
//
// Files are read with pread into each reader's own buffer, a block of
// columns at a time. A memory map would be simpler, but every page a scan
// touches would then count in the process's resident set until the kernel
// chose to drop it, so a scan of a file larger than memory would look like
// one that needs that much.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "quillet/engine.h"

namespace quillet::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw InputError(quoted(path) + ": " + what);
}

// Checks the kept-row indices against the row count of the data.
std::vector<std::int64_t> checked_samples(std::vector<std::int64_t> samples, std::size_t rows,
                                          const char* what) {
  for (std::int64_t s : samples) {
    if (s < 0 || static_cast<std::uint64_t>(s) >= rows) {
      throw std::out_of_range("samples: index " + std::to_string(s) + " is outside [0, " +
                              std::to_string(rows) + ") " + what);
    }
  }
  return samples;
}

// An open file descriptor, closed with its owner; remembers the size and
// modification time at open so that a scan can tell the file changed.
class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(path, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      int err = errno;
      ::close(fd_);
      fail(path, std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      fail(path, "not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ = st.st_mtim;
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Reads exactly `bytes` bytes at `offset`; a short read means the file
  // shrank under us.
  void read_at(void* buf, std::size_t bytes, std::uint64_t offset) const {
    auto* p = static_cast<char*>(buf);
    while (bytes > 0) {
      ssize_t got = ::pread(fd_, p, bytes, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        fail(path_, std::string("read failed: ") + std::strerror(errno));
      }
      if (got == 0) {
        fail(path_, "the file ended early (at byte " + std::to_string(offset) +
                        " of " + std::to_string(size_) + "): it changed while being read");
      }
      p += got;
      bytes -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
  }

  void check_unchanged() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(path_, std::strerror(errno));
    if (static_cast<std::uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
        st.st_mtim.tv_nsec != mtime_.tv_nsec) {
      fail(path_, "the file changed while being read (size or modification time differ from "
                  "when it was opened)");
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  struct timespec mtime_ {};
};

// ---------------------------------------------------------------------------
// .bed

// One byte of a .bed variant holds four samples, low bits first; each 2-bit
// code is the count of A1 alleles (00: 2, 10: 1, 11: 0) or 01 for missing.
constexpr double kCodeValue[4] = {2.0, kNaN, 1.0, 0.0};

struct ByteTable {
  std::array<std::array<double, 4>, 256> values{};
  constexpr ByteTable() {
    for (int b = 0; b < 256; ++b) {
      for (int s = 0; s < 4; ++s) values[b][s] = kCodeValue[(b >> (2 * s)) & 3];
    }
  }
};
constexpr ByteTable kByteTable{};

constexpr unsigned char kBedMagic[3] = {0x6c, 0x1b, 0x01};

class BedSource;

class BedReader final : public Reader {
 public:
  explicit BedReader(const BedSource& src) : src_(src) {}
  void read(std::size_t first, std::size_t count, double* out, std::size_t ld) override;
  std::size_t source_row(std::size_t i) const override;

 private:
  const BedSource& src_;
  std::vector<unsigned char> bytes_;
};

class BedSource final : public Source {
 public:
  BedSource(const std::string& path, std::size_t n_samples, std::size_t n_variants,
            std::vector<std::int64_t> samples)
      : file_(path), n_samples_(n_samples), n_variants_(n_variants),
        samples_(checked_samples(std::move(samples), n_samples, "of the .fam rows")) {
    bytes_per_variant_ = (n_samples + 3) / 4;
    unsigned char magic[3] = {0, 0, 0};
    if (file_.size() < 3) fail(path, "too short for a PLINK .bed file (" +
                                         std::to_string(file_.size()) + " bytes)");
    file_.read_at(magic, 3, 0);
    if (std::memcmp(magic, kBedMagic, 3) != 0) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%02x %02x %02x", magic[0], magic[1], magic[2]);
      fail(path, std::string("not a variant-major PLINK .bed file (magic bytes ") + hex +
                     ", expected 6c 1b 01)");
    }
    // The product cannot overflow for any file that exists; checked anyway,
    // since both counts come from the caller.
    if (n_variants != 0 &&
        bytes_per_variant_ > (std::numeric_limits<std::uint64_t>::max() - 3) / n_variants) {
      fail(path, "the sample and variant counts are too large");
    }
    std::uint64_t want = 3 + static_cast<std::uint64_t>(bytes_per_variant_) * n_variants;
    if (file_.size() != want) {
      fail(path, "size " + std::to_string(file_.size()) + " bytes does not match " +
                     std::to_string(n_samples) + " samples x " + std::to_string(n_variants) +
                     " variants (expected " + std::to_string(want) + ")");
    }
  }

  std::size_t rows() const override { return samples_.empty() ? n_samples_ : samples_.size(); }
  std::size_t columns() const override { return n_variants_; }
  std::unique_ptr<Reader> reader() const override { return std::make_unique<BedReader>(*this); }
  void check_unchanged() const override { file_.check_unchanged(); }
  const std::string& name() const override { return file_.path(); }

 private:
  friend class BedReader;
  File file_;
  std::size_t n_samples_, n_variants_, bytes_per_variant_ = 0;
  std::vector<std::int64_t> samples_;
};

void BedReader::read(std::size_t first, std::size_t count, double* out, std::size_t ld) {
  const std::size_t bpv = src_.bytes_per_variant_;
  bytes_.resize(count * bpv);
  src_.file_.read_at(bytes_.data(), bytes_.size(), 3 + static_cast<std::uint64_t>(first) * bpv);
  const std::size_t n = src_.n_samples_;
  for (std::size_t c = 0; c < count; ++c) {
    const unsigned char* in = bytes_.data() + c * bpv;
    double* col = out + c * ld;
    if (src_.samples_.empty()) {
      // Every sample in order: four values a byte straight from the table.
      const std::size_t whole = n / 4;
      for (std::size_t b = 0; b < whole; ++b) {
        std::memcpy(col + 4 * b, kByteTable.values[in[b]].data(), 4 * sizeof(double));
      }
      for (std::size_t s = 4 * whole; s < n; ++s) col[s] = kByteTable.values[in[whole]][s & 3];
    } else {
      const std::int64_t* keep = src_.samples_.data();
      const std::size_t m = src_.samples_.size();
      for (std::size_t i = 0; i < m; ++i) {
        auto s = static_cast<std::size_t>(keep[i]);
        col[i] = kCodeValue[(in[s >> 2] >> ((s & 3) * 2)) & 3];
      }
    }
  }
}

std::size_t BedReader::source_row(std::size_t i) const {
  return src_.samples_.empty() ? i : static_cast<std::size_t>(src_.samples_[i]);
}

// ---------------------------------------------------------------------------
// Matrices in memory

template <class T>
class ArrayReader final : public Reader {
 public:
  ArrayReader(const T* data, std::ptrdiff_t rs, std::ptrdiff_t cs, std::size_t rows,
              const std::vector<std::int64_t>& samples)
      : data_(data), rs_(rs), cs_(cs), rows_(rows), samples_(samples) {}

  void read(std::size_t first, std::size_t count, double* out, std::size_t ld) override {
    for (std::size_t c = 0; c < count; ++c) {
      const T* col = data_ + static_cast<std::ptrdiff_t>(first + c) * cs_;
      double* dst = out + c * ld;
      if (samples_.empty()) {
        if (rs_ == 1) {
          for (std::size_t i = 0; i < rows_; ++i) dst[i] = static_cast<double>(col[i]);
        } else {
          for (std::size_t i = 0; i < rows_; ++i) {
            dst[i] = static_cast<double>(col[static_cast<std::ptrdiff_t>(i) * rs_]);
          }
        }
      } else {
        for (std::size_t i = 0; i < samples_.size(); ++i) {
          dst[i] = static_cast<double>(col[static_cast<std::ptrdiff_t>(samples_[i]) * rs_]);
        }
      }
    }
  }
  std::size_t source_row(std::size_t i) const override {
    return samples_.empty() ? i : static_cast<std::size_t>(samples_[i]);
  }

 private:
  const T* data_;
  std::ptrdiff_t rs_, cs_;
  std::size_t rows_;
  const std::vector<std::int64_t>& samples_;
};

class ArraySource final : public Source {
 public:
  ArraySource(const void* data, DType dtype, std::size_t rows, std::size_t columns,
              std::ptrdiff_t rs, std::ptrdiff_t cs, std::vector<std::int64_t> samples,
              std::string name)
      : data_(data), dtype_(dtype), rows_(rows), columns_(columns), rs_(rs), cs_(cs),
        samples_(checked_samples(std::move(samples), rows, "of the array's rows")),
        name_(std::move(name)) {
    if (data == nullptr && rows != 0 && columns != 0) {
      throw std::invalid_argument("array_source: data is null");
    }
  }
  std::size_t rows() const override { return samples_.empty() ? rows_ : samples_.size(); }
  std::size_t columns() const override { return columns_; }
  std::unique_ptr<Reader> reader() const override {
    switch (dtype_) {
      case DType::float64:
        return make<double>();
      case DType::float32:
        return make<float>();
      case DType::int8:
        return make<std::int8_t>();
    }
    throw std::invalid_argument("array_source: unknown dtype");
  }
  const std::string& name() const override { return name_; }

 private:
  template <class T>
  std::unique_ptr<Reader> make() const {
    return std::make_unique<ArrayReader<T>>(static_cast<const T*>(data_), rs_, cs_, rows_,
                                            samples_);
  }
  const void* data_;
  DType dtype_;
  std::size_t rows_, columns_;
  std::ptrdiff_t rs_, cs_;
  std::vector<std::int64_t> samples_;
  std::string name_;
};

// ---------------------------------------------------------------------------
// .npy

std::size_t item_size(DType t) {
  switch (t) {
    case DType::float64: return 8;
    case DType::float32: return 4;
    case DType::int8: return 1;
  }
  return 0;
}

// Reads the value of `key` in the header's dict literal: the text after
// "'key':" up to the next top-level comma or closing brace.
std::string header_value(const std::string& header, const std::string& key,
                         const std::string& path) {
  std::size_t at = header.find("'" + key + "'");
  if (at == std::string::npos) fail(path, "the .npy header has no '" + key + "'");
  at = header.find(':', at);
  if (at == std::string::npos) fail(path, "malformed .npy header");
  ++at;
  int depth = 0;
  std::size_t end = at;
  for (; end < header.size(); ++end) {
    char ch = header[end];
    if (ch == '(' || ch == '[') ++depth;
    if (ch == ')' || ch == ']') --depth;
    if (depth == 0 && (ch == ',' || ch == '}')) break;
  }
  std::string v = header.substr(at, end - at);
  std::size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
}

class NpySource;

class NpyReader final : public Reader {
 public:
  explicit NpyReader(const NpySource& src) : src_(src) {}
  void read(std::size_t first, std::size_t count, double* out, std::size_t ld) override;
  std::size_t source_row(std::size_t i) const override;

 private:
  template <class T>
  void convert(std::size_t first, std::size_t count, double* out, std::size_t ld);
  const NpySource& src_;
  std::vector<unsigned char> bytes_;
};

class NpySource final : public Source {
 public:
  NpySource(const std::string& path, std::vector<std::int64_t> samples) : file_(path) {
    unsigned char lead[12] = {};
    if (file_.size() < 10) fail(path, "too short for a .npy file");
    file_.read_at(lead, 10, 0);
    if (std::memcmp(lead, "\x93NUMPY", 6) != 0) fail(path, "not a .npy file (no magic string)");
    const int major = lead[6];
    std::size_t header_len = 0, start = 0;
    if (major == 1) {
      header_len = lead[8] | (std::size_t{lead[9]} << 8);
      start = 10;
    } else if (major == 2 || major == 3) {
      if (file_.size() < 12) fail(path, "too short for a .npy file");
      file_.read_at(lead, 12, 0);
      header_len = lead[8] | (std::size_t{lead[9]} << 8) | (std::size_t{lead[10]} << 16) |
                   (std::size_t{lead[11]} << 24);
      start = 12;
    } else {
      fail(path, ".npy format version " + std::to_string(major) + " is not supported");
    }
    if (start + header_len > file_.size() || header_len > (1u << 24)) {
      fail(path, "the .npy header runs past the end of the file");
    }
    std::string header(header_len, '\0');
    file_.read_at(header.data(), header_len, start);
    offset_ = start + header_len;

    std::string descr = header_value(header, "descr", path);
    if (descr == "'<f8'") {
      dtype_ = DType::float64;
    } else if (descr == "'<f4'") {
      dtype_ = DType::float32;
    } else if (descr == "'|i1'" || descr == "'<i1'" || descr == "'>i1'") {
      dtype_ = DType::int8;
    } else {
      fail(path, "dtype " + descr + " is not supported (float64 '<f8', float32 '<f4' or "
                 "int8 '|i1')");
    }
    std::string order = header_value(header, "fortran_order", path);
    if (order == "True") {
      fortran_ = true;
    } else if (order != "False") {
      fail(path, "malformed fortran_order in the .npy header: " + order);
    }
    std::string shape = header_value(header, "shape", path);
    std::vector<std::uint64_t> dims;
    std::size_t i = 0;
    while (i < shape.size()) {
      if (shape[i] >= '0' && shape[i] <= '9') {
        std::uint64_t v = 0;
        for (; i < shape.size() && shape[i] >= '0' && shape[i] <= '9'; ++i) {
          if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            fail(path, "a dimension in the .npy header is too large");
          }
          v = v * 10 + static_cast<std::uint64_t>(shape[i] - '0');
        }
        dims.push_back(v);
      } else {
        ++i;
      }
    }
    if (dims.size() != 2) fail(path, "the array has shape " + shape + "; a 2-D array is needed");
    rows_ = dims[0];
    columns_ = dims[1];
    const std::size_t item = item_size(dtype_);
    if (rows_ != 0 && columns_ > std::numeric_limits<std::uint64_t>::max() / item / rows_) {
      fail(path, "the shape in the .npy header is too large");
    }
    std::uint64_t want = offset_ + std::uint64_t{rows_} * columns_ * item;
    if (file_.size() != want) {
      fail(path, "size " + std::to_string(file_.size()) + " bytes does not match its header (" +
                     shape + " of " + descr + ": expected " + std::to_string(want) + ")");
    }
    samples_ = checked_samples(std::move(samples), rows_, "of the array's rows");
  }

  std::size_t rows() const override { return samples_.empty() ? rows_ : samples_.size(); }
  std::size_t columns() const override { return columns_; }
  std::unique_ptr<Reader> reader() const override { return std::make_unique<NpyReader>(*this); }
  void check_unchanged() const override { file_.check_unchanged(); }
  const std::string& name() const override { return file_.path(); }

 private:
  friend class NpyReader;
  File file_;
  DType dtype_ = DType::float64;
  bool fortran_ = false;
  std::size_t rows_ = 0, columns_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<std::int64_t> samples_;
};

// Values are little-endian in the file, as on every machine this builds for.
template <class T>
void NpyReader::convert(std::size_t first, std::size_t count, double* out, std::size_t ld) {
  const std::size_t n = src_.rows_, p = src_.columns_;
  const std::size_t item = sizeof(T);
  const auto& keep = src_.samples_;
  auto value = [&](const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<double>(v);
  };
  if (src_.fortran_) {
    // Columns are contiguous: one read for the whole block.
    bytes_.resize(count * n * item);
    src_.file_.read_at(bytes_.data(), bytes_.size(), src_.offset_ + std::uint64_t{first} * n * item);
    for (std::size_t c = 0; c < count; ++c) {
      const unsigned char* col = bytes_.data() + c * n * item;
      double* dst = out + c * ld;
      if (keep.empty()) {
        for (std::size_t i = 0; i < n; ++i) dst[i] = value(col + i * item);
      } else {
        for (std::size_t i = 0; i < keep.size(); ++i) {
          dst[i] = value(col + static_cast<std::size_t>(keep[i]) * item);
        }
      }
    }
    return;
  }
  // C order: a block's values are `count` entries of every row. Rows are
  // read in bands of whole rows when a row is short; a long row is read
  // only where the block's entries lie.
  const std::size_t row_bytes = p * item, want = count * item;
  const std::size_t band = row_bytes <= (64u << 10) ? std::max<std::size_t>(1, (1u << 20) / row_bytes) : 0;
  auto fill_row = [&](std::size_t r, const unsigned char* at) {
    // Row r of the file goes to every kept position i with keep[i] == r; with
    // no subset, position r.
    for (std::size_t c = 0; c < count; ++c) out[c * ld + r] = value(at + c * item);
  };
  if (keep.empty()) {
    if (band > 0) {
      bytes_.resize(band * row_bytes);
      for (std::size_t r0 = 0; r0 < n; r0 += band) {
        std::size_t rows = std::min(band, n - r0);
        src_.file_.read_at(bytes_.data(), rows * row_bytes, src_.offset_ + std::uint64_t{r0} * row_bytes);
        for (std::size_t r = 0; r < rows; ++r) fill_row(r0 + r, bytes_.data() + r * row_bytes + first * item);
      }
    } else {
      bytes_.resize(want);
      for (std::size_t r = 0; r < n; ++r) {
        src_.file_.read_at(bytes_.data(), want, src_.offset_ + std::uint64_t{r} * row_bytes + first * item);
        fill_row(r, bytes_.data());
      }
    }
    return;
  }
  bytes_.resize(want);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    auto r = static_cast<std::size_t>(keep[i]);
    src_.file_.read_at(bytes_.data(), want, src_.offset_ + std::uint64_t{r} * row_bytes + first * item);
    for (std::size_t c = 0; c < count; ++c) out[c * ld + i] = value(bytes_.data() + c * item);
  }
}

void NpyReader::read(std::size_t first, std::size_t count, double* out, std::size_t ld) {
  switch (src_.dtype_) {
    case DType::float64: convert<double>(first, count, out, ld); break;
    case DType::float32: convert<float>(first, count, out, ld); break;
    case DType::int8: convert<std::int8_t>(first, count, out, ld); break;
  }
}

std::size_t NpyReader::source_row(std::size_t i) const {
  return src_.samples_.empty() ? i : static_cast<std::size_t>(src_.samples_[i]);
}

}  // namespace

std::unique_ptr<Source> open_bed(const std::string& path, std::size_t n_samples,
                                 std::size_t n_variants, std::vector<std::int64_t> samples) {
  return std::make_unique<BedSource>(path, n_samples, n_variants, std::move(samples));
}

std::unique_ptr<Source> array_source(const void* data, DType dtype, std::size_t rows,
                                     std::size_t columns, std::ptrdiff_t row_stride,
                                     std::ptrdiff_t col_stride, std::vector<std::int64_t> samples,
                                     std::string name) {
  return std::make_unique<ArraySource>(data, dtype, rows, columns, row_stride, col_stride,
                                       std::move(samples), std::move(name));
}

std::unique_ptr<Source> open_npy(const std::string& path, std::vector<std::int64_t> samples) {
  return std::make_unique<NpySource>(path, std::move(samples));
}

}  // namespace quillet::engine
