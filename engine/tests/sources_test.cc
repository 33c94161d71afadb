// Column sources: the .bed decoder against bytes written by hand, sample
// subsets, .npy headers, and files refused or changing under a scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_support.h"

using namespace engine_test;

namespace {

std::vector<double> read_all(const qe::Source& src) {
  std::vector<double> out(src.rows() * src.columns());
  // The last argument is the distance between output columns. Passing the row count packs them
  // without gaps, which is the layout that the expected values use.
  src.reader()->read(0, src.columns(), out.data(), src.rows());
  return out;
}

void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaNs may differ in sign or payload between decoder and expectation, so any two match; all
    // other values must agree in every bit, which tells 0.0 from -0.0.
    EXPECT_TRUE(same_bits(got[i], want[i]) || (std::isnan(got[i]) && std::isnan(want[i])))
        << "entry " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Five samples (one byte and a quarter per variant), written code by code:
// 00 = two copies of A1, 10 = one, 11 = none, 01 = missing; low bits first.
//   variant 0: 2 1 0 NaN 2   -> 0b01'11'10'00 = 0x78, then 0b00 = 0x00
//   variant 1: NaN 0 0 1 1   -> 0b10'11'11'01 = 0xbd, then 0b10 = 0x02
const std::vector<unsigned char> kTinyBed = {0x6c, 0x1b, 0x01, 0x78, 0x00, 0xbd, 0x02};
// Held variant after variant, five samples each, so sample s of variant j is at j * 5 + s.
const std::vector<double> kTinyValues = {2, 1, 0, kNaN, 2, kNaN, 0, 0, 1, 1};

TEST(BedSource, DecodesHandWrittenBytes) {
  TempFile f("tiny.bed");
  f.write(kTinyBed);
  auto src = qe::open_bed(f.path(), 5, 2);
  EXPECT_EQ(src->rows(), 5u);
  EXPECT_EQ(src->columns(), 2u);
  expect_same(read_all(*src), kTinyValues);
}

TEST(BedSource, KeepsSamplesInTheOrderGiven) {
  TempFile f("tiny.bed");
  f.write(kTinyBed);
  // Neither sorted nor unique: variant 0 should come out as 2, 2, NaN, NaN and variant 1 as 1,
  // NaN, 1, 1.
  const std::vector<std::int64_t> keep = {4, 0, 3, 3};
  auto src = qe::open_bed(f.path(), 5, 2, keep);
  ASSERT_EQ(src->rows(), 4u);
  std::vector<double> want;
  for (std::size_t j = 0; j < 2; ++j) {
    for (auto s : keep) want.push_back(kTinyValues[j * 5 + static_cast<std::size_t>(s)]);
  }
  expect_same(read_all(*src), want);
}

TEST(BedSource, MatchesTheEncoderOnEveryRowCountModFour) {
  // Four samples share a byte, so these counts leave one, two, three or no samples in the last
  // byte of each variant: 33 samples take nine bytes, with a single sample in the ninth.
  for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 33u, 66u}) {
    auto x = genotypes(n, 9, 0.2, 100 + n);
    TempFile f("g.bed");
    f.write(bed_bytes(x, n, 9));
    auto src = qe::open_bed(f.path(), n, 9);
    // Blocks that start mid-file and end before it.
    std::vector<double> got(n * 4);
    src->reader()->read(3, 4, got.data(), n);
    // Reading four columns from column 3 gives columns 3 to 6, which are entries 3n up to 7n of x.
    expect_same(got, std::vector<double>(x.begin() + 3 * n, x.begin() + 7 * n));
  }
}

TEST(BedSource, RefusesBadFilesWithOneLineNamingThem) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::size_t samples, variants;
    const char* message;
  };
  // Five samples need two bytes per variant, so two variants make 3 + 2 * 2 = 7 bytes; the second
  // and third cases have 6 and 8. The first has the right length for one variant, so only its
  // magic bytes can be at fault.
  const std::vector<Case> cases = {
      {"wrong magic", {0x6c, 0x1b, 0x00, 0x78, 0x00}, 5, 1, "magic bytes 6c 1b 00"},
      {"truncated", {0x6c, 0x1b, 0x01, 0x78, 0x00, 0xbd}, 5, 2, "does not match 5 samples x 2 variants"},
      {"too long", {0x6c, 0x1b, 0x01, 0x78, 0x00, 0xbd, 0x02, 0x00}, 5, 2, "expected 7"},
      {"empty", {}, 5, 2, "too short"},
  };
  for (const auto& c : cases) {
    TempFile f("bad.bed");
    f.write(c.bytes);
    try {
      qe::open_bed(f.path(), c.samples, c.variants);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const qe::InputError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(f.path()), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
      // A line break would split the message wherever errors are shown one per line.
      EXPECT_EQ(msg.find('\n'), std::string::npos) << c.what << ": " << msg;
    }
  }
  EXPECT_THROW(qe::open_bed("/nonexistent/quillet.bed", 5, 1), qe::InputError);
  TempFile f("tiny.bed");
  f.write(kTinyBed);
  // Samples are numbered 0 to 4, so 5 is just past the end. This is a bad argument rather than a
  // bad file, hence a different exception type.
  EXPECT_THROW(qe::open_bed(f.path(), 5, 2, {0, 5}), std::out_of_range);
}

TEST(BedSource, AFileThatShrinksOrChangesIsAnErrorNamingIt) {
  const std::size_t n = 40, p = 30;
  auto x = genotypes(n, p, 0.0, 7);
  auto m = make_model(n, 2, 8);
  std::vector<double> pen(p, 1.0), info(p), coef(p), dev(p);
  qe::ScanOutputs out;
  out.info = info.data();
  out.coef = coef.data();
  out.dev = dev.data();
  for (int shrink = 0; shrink < 2; ++shrink) {
    TempFile f("change.bed");
    f.write(bed_bytes(x, n, p));
    // Opened while the file is still intact, so the size check on opening passes and the error has
    // to come from the scan.
    auto src = qe::open_bed(f.path(), n, p);
    if (shrink) {
      // 40 samples take 10 bytes per variant, so this keeps the header and 20 of the 30 variants.
      // The cut falls on a variant boundary, and the first blocks could still be read in full.
      ASSERT_EQ(::truncate(f.path().c_str(), 3 + 10 * 20), 0);
    } else {
      // Same size, another modification time: rewritten in place.
      struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.path().c_str(), times, 0), 0);
    }
    qe::ScanOptions o;
    o.threads = 2;
    o.block_columns = 4;
    try {
      qe::scan(*src, m.view(), pen.data(), {{0, p}}, out, o);
      ADD_FAILURE() << "a changed file was scanned without complaint";
    } catch (const qe::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(f.path()), std::string::npos) << e.what();
    }
  }
}

TEST(NpySource, ReadsEveryDtypeAndOrderWithSubsets) {
  const std::size_t n = 13, p = 6;
  auto x = genotypes(n, p, 0.0, 3);
  std::vector<double> xc(n * p);  // row-major copy
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) xc[i * p + j] = x[j * n + i];
  }
  const std::vector<std::int64_t> keep = {12, 0, 5, 5, 7};
  for (bool fortran : {true, false}) {
    // The float and int8 copies are made from d and so share its layout, which must agree with the
    // fortran flag written in the header.
    const auto& d = fortran ? x : xc;
    std::vector<float> f32(d.begin(), d.end());
    std::vector<std::int8_t> i8(d.size());
    // The cast is defined because the matrix was made without missing values; a NaN has no int8
    // equivalent.
    for (std::size_t i = 0; i < d.size(); ++i) i8[i] = static_cast<std::int8_t>(d[i]);
    struct Case {
      const char* descr;
      const void* data;
      std::size_t bytes;
    } cases[] = {{"<f8", d.data(), d.size() * 8}, {"<f4", f32.data(), f32.size() * 4},
                 {"|i1", i8.data(), i8.size()}};
    for (const auto& c : cases) {
      TempFile f("m.npy");
      f.write(npy_bytes(c.descr, fortran, n, p, c.data, c.bytes));
      auto all = qe::open_npy(f.path());
      SCOPED_TRACE(std::string(c.descr) + (fortran ? " F" : " C"));
      // The expectation is the column-major x for both file orders, since a reader delivers
      // columns however the file is laid out.
      expect_same(read_all(*all), x);
      auto sub = qe::open_npy(f.path(), keep);
      std::vector<double> want;
      for (std::size_t j = 0; j < p; ++j) {
        for (auto s : keep) want.push_back(x[j * n + static_cast<std::size_t>(s)]);
      }
      expect_same(read_all(*sub), want);
    }
  }
}

TEST(NpySource, RefusesOtherDtypesShapesAndSizes) {
  std::vector<double> d(6, 1.0);
  struct Case {
    std::vector<unsigned char> bytes;
    const char* message;
  };
  auto v = npy_bytes("<f8", true, 2, 3, d.data(), 48);
  auto shorter = v;
  // One byte less than the shape in the header calls for.
  shorter.pop_back();
  std::string header1 = "{'descr': '<f8', 'fortran_order': False, 'shape': (6,), }";
  // The prefix is built by hand: magic, version 1.0, then the header length as two bytes, low one
  // first. The high byte can be 0 because the header is shorter than 256 characters.
  std::vector<unsigned char> one_d = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                      static_cast<unsigned char>(header1.size()), 0};
  one_d.insert(one_d.end(), header1.begin(), header1.end());
  one_d.insert(one_d.end(), reinterpret_cast<unsigned char*>(d.data()),
               reinterpret_cast<unsigned char*>(d.data()) + 48);
  // The dtype cases carry as many bytes as their shape needs, such as 2 * 3 * 4 = 24 for '<i4', so
  // the dtype is the only ground for refusal. The 1-D file likewise holds all six of its values.
  const std::vector<Case> cases = {
      {npy_bytes("<i4", true, 2, 3, d.data(), 24), "dtype '<i4'"},
      {npy_bytes(">f8", true, 2, 3, d.data(), 48), "dtype '>f8'"},
      {npy_bytes("<c16", true, 1, 3, d.data(), 48), "dtype '<c16'"},
      {shorter, "does not match its header"},
      {one_d, "2-D"},
      {{'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0}, "not a .npy file"},
  };
  for (const auto& c : cases) {
    TempFile f("bad.npy");
    f.write(c.bytes);
    try {
      qe::open_npy(f.path());
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const qe::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(f.path()), std::string::npos) << e.what();
    }
  }
}

TEST(ArraySource, ReadsAnyStridesAndSubsets) {
  const std::size_t n = 7, p = 5;
  auto x = genotypes(n, p, 0.1, 11);
  // Row-major with a padded row: stride p + 2 between rows, a column slice
  // starting at column 1 of a wider matrix.
  const std::size_t width = p + 3;
  // The fill of -5 is no genotype, so a read that strays into the padding shows up as a mismatch.
  std::vector<float> wide(n * width, -5.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Each row is 8 floats wide: the data sits in columns 1 to 5, with one padding column before
    // it and two after.
    for (std::size_t j = 0; j < p; ++j) wide[i * width + 1 + j] = static_cast<float>(x[j * n + i]);
  }
  auto src = qe::array_source(wide.data() + 1, qe::DType::float32, n, p,
                              static_cast<std::ptrdiff_t>(width), 1);
  expect_same(read_all(*src), x);
  // Reversed rows through a negative stride.
  auto rev = qe::array_source(x.data() + (n - 1), qe::DType::float64, n, p, -1,
                              static_cast<std::ptrdiff_t>(n), {0, n - 1});
  std::vector<double> want;
  for (std::size_t j = 0; j < p; ++j) {
    // With the rows reversed, source row 0 is the last row of x and source row n - 1 is its first,
    // so keeping {0, n - 1} gives entries 6 and 0 of each column.
    want.push_back(x[j * n + n - 1]);
    want.push_back(x[j * n]);
  }
  expect_same(read_all(*rev), want);
}

}  // namespace
