// Quillet scan engine: scores every column of a genotype file or matrix
// against a fitted logistic model, and refits the model with chosen columns
// added, on threads of its own.
//
// This header is the engine's reference manual. It builds on libQuillet
// (quillet.h): each column is first residualised against the model's columns
// in the metric of the model's weights, then scored by calc_dev_binary, so
// the one-step statistics are bit for bit what the library gives for the
// residualised column. Everything here is C++17; the engine is a static
// library (libquillet_engine.a, CMake target Quillet::Engine) that a host
// compiles into itself, and it links the shared libQuillet.
//
// Reproducibility. A column's results depend on that column and the model
// alone: they are the same bits for any thread count, block size, order in
// which blocks run, split of the column range, and source that holds the same
// numbers (a .bed file, the matrix as float64, float32 or int8 in memory, or
// a .npy file). Sums over rows run in a fixed order that depends on the row
// index only: eight partial sums, row i going to sum i mod 8, added in the
// order ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)).
//
// Errors. Arguments that break a contract below throw std::invalid_argument
// (or std::out_of_range for a column index); problems with the data or a
// file throw InputError with a one-line message that names the file (or the
// column and row); a scan stopped through its progress callback or its
// cancel flag throws Cancelled. An exception thrown on a worker thread is
// carried to the caller (the first one wins; the others stop at their next
// block).
#ifndef QUILLET_ENGINE_H
#define QUILLET_ENGINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::engine {

// ---------------------------------------------------------------------------
// Errors

// A problem with the input data: a file that is not what it claims to be, or
// that changed during a scan; an infinite value; a missing value where none is
// allowed. The message is one line and names the file or the column.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scan or refit stopped before it finished, by its cancel flag or its
// progress callback. Outputs are then partly written.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// ---------------------------------------------------------------------------
// Column sources
//
// A source hands out columns as float64 values, one per kept row, NaN for a
// missing value. A source is immutable once opened and may be read by any
// number of threads at once: every thread gets a Reader of its own.

class Reader {
 public:
  virtual ~Reader() = default;
  // Writes columns [first, first + count) into out, column-major with
  // leading dimension ld >= rows(): out[c * ld + i] is row i of column
  // first + c. Throws InputError on a file that cannot be read as opened.
  virtual void read(std::size_t first, std::size_t count, double* out, std::size_t ld) = 0;
  // The source row that kept row i comes from (for messages).
  virtual std::size_t source_row(std::size_t i) const = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Kept rows (the length of every column handed out).
  virtual std::size_t rows() const = 0;
  virtual std::size_t columns() const = 0;
  // A reader with its own buffers; readers of one source may run at once.
  virtual std::unique_ptr<Reader> reader() const = 0;
  // Throws InputError when the data behind the source changed since it was
  // opened (a file of another size or modification time). Scans call it
  // after their last block.
  virtual void check_unchanged() const {}
  // The file or object named in messages.
  virtual const std::string& name() const = 0;
};

// A PLINK 1 .bed file (variant-major: magic bytes 0x6c 0x1b 0x01, then per
// variant ceil(n_samples / 4) bytes, 2 bits per sample, low bits first).
// Column j is variant j as the count of the .bim's fifth-column allele
// (A1): code 00 gives 2, 10 gives 1, 11 gives 0, 01 is missing (NaN).
// `samples` selects and orders the kept rows (indices of .fam rows, any order,
// repeats allowed); empty keeps every sample in file order.
// Opening checks the magic and that the size is exactly
// 3 + ceil(n_samples / 4) * n_variants, and throws InputError naming the file
// otherwise; an index outside [0, n_samples) throws std::out_of_range. The
// file is read with pread, a block of variants at a time, into each reader's
// own buffer (nothing is mapped). A read that comes up short, and a size or
// modification time at the end of a scan other than at open, throw
// InputError naming the file.
std::unique_ptr<Source> open_bed(const std::string& path, std::size_t n_samples,
                                 std::size_t n_variants,
                                 std::vector<std::int64_t> samples = {});

// The element type of an in-memory matrix or a .npy file.
enum class DType { float64, float32, int8 };

// A matrix in memory, borrowed (the caller keeps it alive and unchanged while
// the source is used): element (i, j) is
// static_cast<const T*>(data)[i * row_stride + j * col_stride], strides in
// elements and of any sign or size (C or Fortran order, a column slice).
// float64 and float32 use NaN for a missing value, and an infinity is an
// InputError naming the column and row; int8 holds plain numbers with no
// missing marker. `samples` as for open_bed (indices of the matrix's rows).
// `name` appears in messages. Nothing is copied but the block being read.
std::unique_ptr<Source> array_source(const void* data, DType dtype, std::size_t rows,
                                     std::size_t columns, std::ptrdiff_t row_stride,
                                     std::ptrdiff_t col_stride,
                                     std::vector<std::int64_t> samples = {},
                                     std::string name = "array");

// A .npy file (format version 1.0, 2.0 or 3.0 header; 2-D; little-endian
// '<f8', '<f4' or '|i1'; C or Fortran order), read with pread a block of
// columns at a time. Any other dtype or shape throws InputError naming the
// file and what it found. `samples` as for open_bed.
std::unique_ptr<Source> open_npy(const std::string& path, std::vector<std::int64_t> samples = {});

// Columns [first, first + count) of `inner` as a source of their own: its
// column c is the inner source's column first + c. Borrowed: the caller
// keeps `inner` alive while the window is used. A scan can then go over a
// file a chunk of columns at a time with outputs the size of the chunk.
std::unique_ptr<Source> column_window(const Source& inner, std::size_t first, std::size_t count);

// ---------------------------------------------------------------------------
// The model

// The current fit, borrowed (n rows; the caller keeps every array alive and
// unchanged during a call). Rows with w = 0 take no part ("unused rows"):
// whatever a source holds there is ignored; their y must be 0, their basis
// rows 0, and mu, eta, var_w finite with mu in (0, 1) (calc_dev_binary sees
// them with weight 0).
struct Model {
  std::size_t n = 0;
  std::size_t k = 0;                // model columns
  const double* basis = nullptr;    // n x k, column-major, basis' W basis = I, W = w * var_w
  const double* y = nullptr;        // 0 or 1
  const double* mu = nullptr;       // fitted probabilities
  const double* eta = nullptr;      // linear predictor, offset included
  const double* var_w = nullptr;    // mu * (1 - mu)
  const double* w = nullptr;        // prior weights, >= 0
  double deviance = 0.0;            // the model's deviance
};

// ---------------------------------------------------------------------------
// Scan

enum class Missing {
  mean,   // a NaN in a used row takes the mean of the column's present values
  raise,  // a NaN in a used row is an InputError naming column and row
};

// Per-column outputs, written at the column's global index; each array has
// the source's column count (caller-owned). A column not scanned is not
// touched. Pointers may be null for outputs the caller does not want, except
// info, coef and dev.
//
// With U the used rows (w > 0), M the rows of U where x is NaN, x_f = x on
// U \ M, mean on M and 0 on the unused rows, W = w * var_w,
// proj_l = sum_i W_i basis_il x_f,i and x_r = x_f - sum_l basis_l proj_l
// (0 on the unused rows). proj_l is computed in the same pass as the mean,
// as the projection of x with missing values 0 plus the mean times the
// projection of M's indicator (exactly the former when nothing is missing);
// x_r,i = ((x_f,i - basis_i0 proj_0) - basis_i1 proj_1) - ...:
struct ScanOutputs {
  double* info = nullptr;        // calc_dev_binary's info for x_r
  double* coef = nullptr;        // its penalised one-step coefficient
  double* dev = nullptr;         // its deviance after that step
  double* info_model = nullptr;  // sum_l proj_l^2: what the model already knows of x
  double* mean = nullptr;        // mean of x over U \ M (NaN when that is empty)
  std::int64_t* n_missing = nullptr;  // |M|
  double* xmax = nullptr;        // max over U of |x_r,i|
  double* t3 = nullptr;          // sum_i W_i (1 - 2 mu_i) x_r,i^3
  double* t4 = nullptr;          // sum_i W_i ((1 - mu_i)^3 + mu_i^3) x_r,i^4
  double* case_sum = nullptr;    // sum of x over U \ M where y = 1
  std::int64_t* case_n = nullptr;  // count of U \ M where y = 1
  double* control_sum = nullptr;   // likewise where y = 0
  std::int64_t* control_n = nullptr;
};

struct ColumnRange {
  std::size_t start = 0;
  std::size_t stop = 0;  // one past the last
};

// Called from the calling thread with the number of columns finished so far,
// at most about every progress_interval_ms and once at the end; returns
// false to stop the scan (which then throws Cancelled). May throw; the scan
// then stops its workers and rethrows.
using Progress = std::function<bool(std::size_t done)>;

struct ScanOptions {
  int threads = 1;                   // worker threads, >= 1
  std::size_t block_columns = 0;     // 0: about 1 MiB, a multiple of 8 (see below)
  Missing missing = Missing::mean;
  Progress progress;                 // may be empty
  int progress_interval_ms = 50;
  // Checked by the workers before every block; set it from any thread to
  // stop the scan (it then throws Cancelled).
  const std::atomic<bool>* cancel = nullptr;
};

// Columns per block for n rows when ScanOptions::block_columns is 0: about
// 1 MiB of doubles, within a core's L2, rounded down to a multiple of 8 (the
// library scores eight columns side by side), 8 to 1024 columns.
std::size_t default_block_columns(std::size_t n);

// Scores the columns of `ranges` (each within [0, source.columns()), in any
// order, overlapping ranges scored once per occurrence) against `model`.
// penalty has source.columns() entries, indexed by global column. Checks:
// source.rows() == model.n, ranges inside the source, threads >= 1, the
// output pointers info/coef/dev set. A column whose residual is (almost) in
// the span of the model's columns is still scored: its info is then tiny next
// to info_model.
void scan(const Source& source, const Model& model, const double* penalty,
          const std::vector<ColumnRange>& ranges, const ScanOutputs& out,
          const ScanOptions& options = {});

// Writes columns `columns` of the source as x_f (missing values mean-filled
// over the used rows, unused rows 0; an infinity is an InputError) into out,
// column-major with leading dimension model.n: out has model.n * columns.size()
// entries.
void read_columns(const Source& source, const Model& model,
                  const std::vector<std::size_t>& columns, double* out);

// ---------------------------------------------------------------------------
// Exact refits

enum class RefitStatus : std::int8_t {
  converged = 0,
  not_converged = 1,  // max_iter reached (or a step could not lower the deviance)
  separated = 2,      // the maximum is at infinity; see RefitOutputs
  bounded = 3,        // not fitted: its carrier bound is below skip_below
};

struct RefitOptions {
  int threads = 1;
  bool firth = false;
  double tol = 1e-10;
  int max_iter = 100;
  Progress progress;   // as for scan, counting columns refitted
  int progress_interval_ms = 50;
  const std::atomic<bool>* cancel = nullptr;
  // Above -infinity: each column's carrier bound B (see refit) is computed
  // first, and a column with B < skip_below is not fitted (status bounded).
  // Ignored by Firth fits. NaN is refused.
  double skip_below = -std::numeric_limits<double>::infinity();
};

// One entry per listed column (caller-owned arrays of columns.size()).
struct RefitOutputs {
  double* beta = nullptr;      // coefficient of the column (+-inf when separated)
  double* se = nullptr;        // its standard error (NaN when separated)
  double* deviance = nullptr;  // deviance at the fit; Firth: -2 l*(full)
  double* restricted_deviance = nullptr;  // Firth only: -2 l* with beta held at 0
  std::int32_t* iterations = nullptr;
  RefitStatus* status = nullptr;
  double* bound = nullptr;     // the carrier bound B when skip_below is set, else NaN
};

// For each listed column j: the maximum-likelihood logistic fit of the
// design [basis, x_r] (the model's columns plus column j residualised as in
// scan; the same column space as the model's own columns plus x, so the
// coefficient on x_r and its standard error are those of x) with the model's
// eta as offset-and-start: eta = model.eta + basis a + x_r g, from a = 0,
// g = 0. (It is computed in the coordinates [basis, x_f], which give the same
// g, standard error, deviance and determinant of X' W X, and keep the small
// curvature of a separated column exact.) Newton-Raphson (IRLS) steps, each halved while the deviance rises;
// converged when the deviance changes by at most tol * (|dev| + 0.1) and the
// step moved no coefficient by more than sqrt(tol) relative to
// (|coef| + 1). beta = g, se = sqrt of the last diagonal element of
// (X' W X)^-1 at the fit.
//
// Separation: the iterations stop early when, three running, the deviance
// has settled while the step has not and some used rows are fitted
// perfectly (|mu - y| <= 1e-8). When the fit did not converge and some used
// rows are fitted perfectly, or all are, the estimate does not exist:
// status separated, beta = +-inf in the direction g ran, se NaN, and
// deviance is the limit the deviance falls to (the fit of the same design to
// the rows left when the perfectly fitted ones are dropped, rank deficiency
// allowed; 0 when none are left).
//
// Firth (options.firth): maximises l*(b) = l(b) + log det(X' W X) / 2 by
// Fisher scoring on the modified score (halving steps while l* falls), and
// then the fit with g held at 0 (the penalty still from the full X).
// deviance = -2 l*(full), restricted_deviance = -2 l*(restricted); se from
// (X' W X)^-1 at the full fit; status converged or not_converged.
//
// The carrier bound (options.skip_below above -infinity, not Firth): an
// upper bound B on the column's exact improvement, model.deviance minus the
// refit's deviance (the limit's when separated), from the rows where the
// column differs from its dominant value alone. With x_f the filled column,
// x0 = 0 when at least half of the used rows have x_f = 0, else 2 when at
// least half have x_f = 2, else B = +inf; S the used rows with x_f != x0
// (carriers and mean-filled missing calls), d = x_f - x0 on them; Q = basis,
// W = w var_w, r = w (y - mu), d_i = -2 w_i (y_i log mu_i + (1 - y_i)
// log(1 - mu_i)):
//   D_S = sum_S d_i,  A = sum_S W_i Q_i Q_i',  M = I - A,
//   s_R = sum over the other used rows of r_i Q_i (= -sum_S r_i Q_i at the
//         model's maximum likelihood),
//   for a vector s, with delta = M^-1 s: q(s) = s' delta,
//         C(s) = q(s) / (1 - rho(s))^2 (+inf when rho(s) >= 1), where rho(s)
//         bounds max_i |Q_i' delta| over the used rows: the smaller of
//         |delta|_2 max_i |Q_i|_2 and sum_l |delta_l| max_i |Q_il|; where
//         that is 0.1 or more, the smaller of it and the larger of
//         max |Q_i' delta| over the 256 used rows of largest |Q_i|_2 and
//         |delta|_2 times the largest |Q_i|_2 of the others; where that is
//         still 0.1 or more, max_i |Q_i' delta| itself;
//   the carriers' fit: g maximising S's likelihood of eta + g d with eta
//         held, m_i = 1 / (1 + exp(-(eta_i + g d_i))) on S,
//         G = 2 sum_S w_i KL(m_i || mu_i), s_S = sum_S w_i (y_i - m_i) Q_i;
//   B = min(model.deviance, D_S + C(s_R), G + C(s_R + s_S)),
// the last term left out when the carriers' fit has no finite maximum (S's
// rows all of one class) or does not settle. G + C is within a few per
// cent of a rare variant's exact improvement; D_S, which takes every
// carrier as perfectly fitted, is the bound of a separated one.
// B = model.deviance when M is not positive definite, and
// B = +inf when the model has no intercept (the ones vector is not in the
// span of its columns on the used rows, relative 1e-9 in the W metric).
// A column with B < skip_below is not fitted: status bounded, beta, se and
// deviance NaN, iterations 0, and out.bound gets a value in [B, skip_below)
// (the terms of B are computed cheapest first, and the work stops at the
// first that is below skip_below). Every other column's out.bound is B (NaN
// when skip_below is not set, or for Firth).
//
// Missing values are mean-filled as in scan (Missing::mean).
void refit(const Source& source, const Model& model, const std::vector<std::size_t>& columns,
           const RefitOutputs& out, const RefitOptions& options = {});

}  // namespace quillet::engine

#endif  // QUILLET_ENGINE_H
