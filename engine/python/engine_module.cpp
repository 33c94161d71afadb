// quillet._engine: the scan engine for Python.
//
// Every argument is checked here before the engine sees it, so that a wrong
// dtype, shape or index raises TypeError or ValueError naming the argument
// instead of reading the wrong memory. Scans and refits run with the GIL
// released; the calling thread wakes every 50 ms to take the GIL, check for
// signals (Ctrl-C) and call the progress callback. On a signal the engine
// stops its workers and the pending exception (KeyboardInterrupt) is raised.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quillet/engine.h"

namespace nb = nanobind;
namespace qe = quillet::engine;

namespace {

// Read-only arrays (memory-mapped files, broadcasts) are as good as any:
// the engine never writes to its inputs.
using AnyArray = nb::ndarray<nb::ro, nb::device::cpu>;

// Being [[noreturn]], this and value_error may end a function that returns a value, as missing_arg
// does, or a branch that leaves a variable unset, as the dtype checks of ArraySource do. nanobind
// turns the two exceptions into Python's TypeError and ValueError.
[[noreturn]] void type_error(const std::string& msg) { throw nb::type_error(msg.c_str()); }
[[noreturn]] void value_error(const std::string& msg) { throw nb::value_error(msg.c_str()); }

// Joins the kind and the width in bits, so code Float with 32 bits gives "float32"; bool carries
// no width. A code outside the switch comes out as "?" and its bits, which is enough because the
// result is used only in error messages.
std::string dtype_name(const nb::dlpack::dtype& d) {
  const char* kind = "?";
  switch (static_cast<nb::dlpack::dtype_code>(d.code)) {
    case nb::dlpack::dtype_code::Int: kind = "int"; break;
    case nb::dlpack::dtype_code::UInt: kind = "uint"; break;
    case nb::dlpack::dtype_code::Float: kind = "float"; break;
    case nb::dlpack::dtype_code::Bool: return "bool";
    case nb::dlpack::dtype_code::Complex: kind = "complex"; break;
    default: break;
  }
  return std::string(kind) + std::to_string(d.bits);
}

// Any array-like as an ndarray without a copy (NumPy arrays, or anything with
// the buffer protocol or DLPack); a Python list goes through numpy.asarray.
AnyArray as_array(nb::handle obj, const char* name) {
  AnyArray a;
  // The false turns implicit conversion off: an array is taken with its own dtype and strides, and
  // the callers' dtype checks see what was really passed. A failed try_cast returns false instead
  // of throwing, which leads on to numpy.
  if (nb::try_cast(obj, a, false)) return a;
  nb::object arr = nb::module_::import_("numpy").attr("asarray")(obj);
  if (!nb::try_cast(arr, a, false)) {
    // The type named is that of the caller's object, not of the array numpy made from it.
    type_error(std::string(name) + " must be an array of numbers, got " +
               nb::cast<std::string>(nb::str(obj.type())));
  }
  return a;
}

// A float64 vector of the given length, copied (any stride).
std::vector<double> float_vector(nb::handle obj, const char* name, std::size_t length,
                                 const char* what) {
  // No dtype is converted: an int64 or float32 array is refused, and so is a Python list of ints,
  // which numpy makes an integer array. A list of floats passes because numpy makes it float64.
  AnyArray a = as_array(obj, name);
  if (a.dtype() != nb::dtype<double>()) {
    type_error(std::string(name) + " must be float64, got " + dtype_name(a.dtype()));
  }
  if (a.ndim() != 1) {
    value_error(std::string(name) + " must be 1-D, got " + std::to_string(a.ndim()) + "-D");
  }
  // The length is compared before anything is read, since the loop below trusts it. The text in
  // what tells the user where the expected length comes from.
  if (a.shape(0) != length) {
    value_error(std::string(name) + " has length " + std::to_string(a.shape(0)) + ", expected " +
                std::to_string(length) + " (" + what + ")");
  }
  std::vector<double> v(length);
  const auto* p = static_cast<const double*>(a.data());
  // Strides count elements, not bytes, and may be negative or zero, so the index is computed in
  // signed arithmetic. For a reversed view of three values the stride is -1 and data() points at
  // the last one: the loop reads p[0], p[-1], p[-2].
  const std::int64_t s = a.stride(0);
  for (std::size_t i = 0; i < length; ++i) v[i] = p[static_cast<std::int64_t>(i) * s];
  return v;
}

// Integer indices in [0, limit), as int64.
std::vector<std::int64_t> indices(nb::handle obj, const char* name, std::size_t limit,
                                  const char* what) {
  // Accepts signed and unsigned integers of 8 to 64 bits and widens each to int64 before the range
  // check. Bool has a dtype code of its own and is refused, so a mask can't be mistaken for a list
  // of indices. Order and repeats are kept as given.
  AnyArray a = as_array(obj, name);
  const auto code = static_cast<nb::dlpack::dtype_code>(a.dtype().code);
  if (code != nb::dlpack::dtype_code::Int && code != nb::dlpack::dtype_code::UInt) {
    type_error(std::string(name) + " must hold integers, got " + dtype_name(a.dtype()));
  }
  if (a.ndim() != 1) {
    value_error(std::string(name) + " must be 1-D, got " + std::to_string(a.ndim()) + "-D");
  }
  const std::size_t bits = a.dtype().bits;
  std::vector<std::int64_t> v(a.shape(0));
  const auto* base = static_cast<const unsigned char*>(a.data());
  // The stride in elements becomes one in bytes, because base is a byte pointer: every second
  // entry of an int32 array has stride 2 and step 8.
  const std::int64_t step = a.stride(0) * static_cast<std::int64_t>(bits / 8);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const unsigned char* at = base + static_cast<std::int64_t>(i) * step;
    std::int64_t x = 0;
    const bool is_signed = code == nb::dlpack::dtype_code::Int;
    switch (bits) {
      case 8: x = is_signed ? *reinterpret_cast<const std::int8_t*>(at) : *at; break;
      case 16: {
        // The wider cases copy the bytes with memcpy, so an element need not be aligned for its
        // type. Both int16 and uint16 promote to int in the conditional, which holds either value.
        std::int16_t s; std::uint16_t u;
        std::memcpy(&s, at, 2); std::memcpy(&u, at, 2);
        x = is_signed ? s : u;
        break;
      }
      case 32: {
        std::int32_t s; std::uint32_t u;
        std::memcpy(&s, at, 4); std::memcpy(&u, at, 4);
        // Without the cast the two branches would meet in uint32, and an index of -1 would become
        // 4294967295. With it the common type is int64 and -1 stays negative for the check below.
        x = is_signed ? s : static_cast<std::int64_t>(u);
        break;
      }
      case 64: {
        std::uint64_t u;
        std::memcpy(&u, at, 8);
        // An unsigned value above the int64 maximum would turn negative once its bits are copied
        // into x, and the range message would then show a number the user never passed. It is
        // refused here by position alone.
        if (!is_signed && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          value_error(std::string(name) + "[" + std::to_string(i) + "] is out of range");
        }
        std::memcpy(&x, at, 8);
        break;
      }
      default:
        type_error(std::string(name) + " has an unsupported integer width");
    }
    // The sign is tested first, so the cast to unsigned sees only non-negative values. With limit
    // 0 every index is refused; with limit 5, 4 passes and 5 does not.
    if (x < 0 || static_cast<std::uint64_t>(x) >= limit) {
      value_error(std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(x) +
                  " is outside [0, " + std::to_string(limit) + ") (" + what + ")");
    }
    v[i] = x;
  }
  return v;
}

// A NumPy array that owns its memory.
template <class T>
nb::object owned(std::size_t n, T fill) {
  // n = 0 still gets a one-element buffer, while the array made from it has shape (0,).
  T* data = new T[n > 0 ? n : 1];
  for (std::size_t i = 0; i < n; ++i) data[i] = fill;
  // The capsule owns the buffer and the array refers to the capsule, so the memory is freed when
  // the last array or view on it goes. The deleter must match the new[] above, with the same T.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {n}, owner));
}

// Returns a bare pointer that holds no reference: the caller must keep the array alive while the
// pointer is in use. T must be the type the array was made with, so that the cast yields a view of
// the same memory.
template <class T>
T* data_of(nb::object& arr) {
  return static_cast<T*>(nb::cast<nb::ndarray<T, nb::ndim<1>>>(arr).data());
}

// ---------------------------------------------------------------------------
// Sources and the model

struct PySource {
  // The unique_ptr makes these types movable but not copyable. It must be set before an object
  // reaches Python, since rows() and columns() dereference it unchecked; each factory below does
  // so before returning.
  std::unique_ptr<qe::Source> source;
  std::size_t rows() const { return source->rows(); }
  std::size_t columns() const { return source->columns(); }
};
// These subtypes add no members. They exist as separate C++ types so that each can be registered
// as its own Python class, while functions taking a PySource accept them all.
struct PyBed : PySource {};
struct PyWindow : PySource {};

// [start, stop) must lie within the source's columns.
void check_columns(const PySource& s, std::int64_t start, std::int64_t stop) {
  // The order of the tests matters: once start >= 0 and stop >= start hold, stop can't be negative
  // and its cast is exact. An empty range is allowed: with 10 columns, [10, 10) passes and [8, 11)
  // is refused.
  if (start < 0 || stop < start || static_cast<std::uint64_t>(stop) > s.columns()) {
    value_error("columns [" + std::to_string(start) + ", " + std::to_string(stop) +
                ") are not within the source's " + std::to_string(s.columns()));
  }
}
struct PyNpy : PySource {};
struct PyArray : PySource {
  AnyArray array;  // the source reads this array's memory: a reference keeps it alive
};

// None becomes an empty vector without any check. Anything else goes through indices, so the rows
// keep the order given, and a repeated row stays repeated.
std::vector<std::int64_t> samples_arg(nb::handle samples, std::size_t limit, const char* what) {
  if (samples.is_none()) return {};
  return indices(samples, "samples", limit, what);
}

// Owns copies of everything the fit consists of, so later changes to the Python arrays don't reach
// it. basis is stored column by column: entry (i, l) is at l * n + i.
struct PyModel {
  std::size_t n = 0, k = 0;
  std::vector<double> basis, y, mu, eta, var_w, w;
  double deviance = 0;
  // The result points into this object's vectors and copies only n, k and deviance. It is good
  // while the PyModel lives and its vectors are not resized; the callers below use it within one
  // call.
  qe::Model view() const {
    return {n, k, basis.data(), y.data(), mu.data(), eta.data(), var_w.data(), w.data(), deviance};
  }
};

// basis sets n and k, and the five vectors must then have length n. That basis is W-orthonormal is
// not tested here, and deviance is stored as given: both are the caller's to get right.
PyModel make_model(nb::handle basis, nb::handle y, nb::handle mu, nb::handle eta,
                   nb::handle var_w, nb::handle w, double deviance) {
  PyModel m;
  AnyArray b = as_array(basis, "basis");
  if (b.dtype() != nb::dtype<double>()) {
    type_error("basis must be float64, got " + dtype_name(b.dtype()));
  }
  if (b.ndim() != 2) value_error("basis must be 2-D (n, k), got " + std::to_string(b.ndim()) + "-D");
  m.n = b.shape(0);
  m.k = b.shape(1);
  m.basis.resize(m.n * m.k);
  const auto* bp = static_cast<const double*>(b.data());
  // Writes the column-by-column layout whatever the input's own order, since both strides are
  // applied. With n = 3, row 1 of column 2 lands at 2 * 3 + 1 = 7.
  for (std::size_t l = 0; l < m.k; ++l) {
    for (std::size_t i = 0; i < m.n; ++i) {
      m.basis[l * m.n + i] = bp[static_cast<std::int64_t>(i) * b.stride(0) +
                                static_cast<std::int64_t>(l) * b.stride(1)];
    }
  }
  const char* rows = "n = rows of basis";
  m.y = float_vector(y, "y", m.n, rows);
  m.mu = float_vector(mu, "mu", m.n, rows);
  m.eta = float_vector(eta, "eta", m.n, rows);
  m.var_w = float_vector(var_w, "var_w", m.n, rows);
  m.w = float_vector(w, "w", m.n, rows);
  for (std::size_t i = 0; i < m.n; ++i) {
    // Written as !(w >= 0) so that NaN, for which every comparison is false, fails too; isfinite
    // then catches infinity.
    if (!(m.w[i] >= 0) || !std::isfinite(m.w[i])) {
      value_error("w[" + std::to_string(i) + "] = " + std::to_string(m.w[i]) +
                  ": weights must be finite and non-negative");
    }
    // y is checked only where the weight is positive, so an unused row may hold anything there,
    // even NaN. In a used row NaN differs from both 0 and 1 and is refused.
    if (m.w[i] > 0 && m.y[i] != 0 && m.y[i] != 1) {
      value_error("y[" + std::to_string(i) + "] = " + std::to_string(m.y[i]) + ": y must be 0 or 1");
    }
  }
  m.deviance = deviance;
  return m;
}

// rows() counts the samples kept, after any selection, so the model must have been fitted on those
// same rows. Only the count can be compared here; that the rows are in the same order is up to the
// caller.
void check_rows(const PySource& s, const PyModel& m) {
  if (s.rows() != m.n) {
    value_error("the source has " + std::to_string(s.rows()) + " rows (samples kept), the model " +
                std::to_string(m.n));
  }
}

qe::Missing missing_arg(const std::string& missing) {
  if (missing == "mean") return qe::Missing::mean;
  if (missing == "raise") return qe::Missing::raise;
  value_error("missing must be 'mean' or 'raise', got '" + missing + "'");
}

// Returns its argument so that the check can stand inside the assignment to an options field.
// There is no upper limit here.
int threads_arg(int threads) {
  if (threads < 1) value_error("threads must be at least 1, got " + std::to_string(threads));
  return threads;
}

// The progress hook the engine calls on the calling thread (GIL released):
// takes the GIL, raises a pending signal's exception, calls the callback.
qe::Progress progress_hook(nb::handle callback) {
  // The handle is captured without taking a reference, so the hook may be copied without the GIL,
  // but it must not outlive the scan or refit call whose argument keeps the callback alive.
  return [callback](std::size_t done) -> bool {
    nb::gil_scoped_acquire gil;
    // A nonzero result means that a signal handler has set a Python exception; python_error picks
    // it up and carries it through the engine as a C++ exception. An exception raised by the
    // callback travels the same way.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (!callback.is_none()) callback(done);
    // The callback's own return value is ignored: it can stop the run only by raising.
    return true;
  };
}

// None stands for the whole source, {0, p}. Ranges are kept in the order given and are neither
// merged nor tested for overlap.
std::vector<qe::ColumnRange> ranges_arg(nb::handle ranges, std::size_t p) {
  std::vector<qe::ColumnRange> out;
  if (ranges.is_none()) return {{0, p}};
  auto one = [&](nb::handle r) {
    if (!nb::isinstance<nb::tuple>(r) && !nb::isinstance<nb::list>(r)) {
      type_error("ranges must be (start, stop) or a list of (start, stop) pairs");
    }
    nb::sequence seq = nb::borrow<nb::sequence>(r);
    if (nb::len(seq) != 2) type_error("ranges must be (start, stop) or a list of (start, stop) pairs");
    const auto a = nb::cast<std::int64_t>(seq[0]), b = nb::cast<std::int64_t>(seq[1]);
    // As in check_columns, the first two tests make the cast of b exact, and an empty range such
    // as (5, 5) is accepted.
    if (a < 0 || b < a || static_cast<std::uint64_t>(b) > p) {
      value_error("range (" + std::to_string(a) + ", " + std::to_string(b) +
                  ") is not within the source's " + std::to_string(p) + " columns");
    }
    out.push_back({static_cast<std::size_t>(a), static_cast<std::size_t>(b)});
  };
  // Tells a single pair from a sequence of pairs by its first element: (0, 100) is one range, ((0,
  // 100), (200, 300)) is two. Only a tuple can be a bare pair; the list [0, 100] goes to the loop
  // below, where 0 is refused as not being a pair.
  if (nb::isinstance<nb::tuple>(ranges) && nb::len(ranges) == 2 &&
      !nb::isinstance<nb::tuple>(nb::borrow<nb::tuple>(ranges)[0]) &&
      !nb::isinstance<nb::list>(nb::borrow<nb::tuple>(ranges)[0])) {
    one(ranges);
    return out;
  }
  if (!nb::isinstance<nb::list>(ranges) && !nb::isinstance<nb::tuple>(ranges)) {
    type_error("ranges must be (start, stop) or a list of (start, stop) pairs");
  }
  for (nb::handle r : ranges) one(r);
  return out;
}

// Checks every argument, allocates full-length result arrays, hands the engine raw pointers into
// them, and runs it without the GIL. Results are indexed by the source's column numbers, not by
// position within ranges, and penalty likewise needs an entry for each column of the source,
// scanned or not.
nb::dict scan(const PySource& src, const PyModel& model, nb::handle penalty, nb::handle ranges,
              int threads, std::size_t block_columns, const std::string& missing,
              nb::handle progress) {
  check_rows(src, model);
  const std::size_t p = src.columns();
  std::vector<double> pen = float_vector(penalty, "penalty", p, "p = columns of the source");
  const auto rs = ranges_arg(ranges, p);
  qe::ScanOptions o;
  o.threads = threads_arg(threads);
  o.block_columns = block_columns;
  o.missing = missing_arg(missing);
  // Tested up front so that a wrong progress argument fails at once and not at the first report,
  // partway through the scan.
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) type_error("progress must be callable");
  o.progress = progress_hook(progress);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  nb::dict d;
  const char* doubles[] = {"info", "coef", "dev", "info_model", "mean", "xmax", "t3", "t4",
                           "case_sum", "control_sum"};
  // The fill values are what a column outside ranges keeps: NaN here and 0 for the counts below.
  for (const char* name : doubles) d[name] = owned<double>(p, nan);
  const char* counts[] = {"n_missing", "case_n", "control_n"};
  for (const char* name : counts) d[name] = owned<std::int64_t>(p, 0);
  // The local reference a ends with the lambda, but the pointer stays good because the dict d
  // still holds the array. Replacing an entry of d before the scan ends would leave the pointer
  // dangling.
  auto dbl = [&](const char* name) {
    nb::object a = d[name];
    return data_of<double>(a);
  };
  auto cnt = [&](const char* name) {
    nb::object a = d[name];
    return data_of<std::int64_t>(a);
  };
  qe::ScanOutputs out;
  out.info = dbl("info");
  out.coef = dbl("coef");
  out.dev = dbl("dev");
  out.info_model = dbl("info_model");
  out.mean = dbl("mean");
  out.xmax = dbl("xmax");
  out.t3 = dbl("t3");
  out.t4 = dbl("t4");
  out.case_sum = dbl("case_sum");
  out.control_sum = dbl("control_sum");
  out.n_missing = cnt("n_missing");
  out.case_n = cnt("case_n");
  out.control_n = cnt("control_n");
  const qe::Model m = model.view();
  {
    // From here to the end of the block no Python object may be touched; the engine works on pen,
    // rs, the model's vectors and the output buffers. The destructor takes the GIL back even when
    // an exception leaves the block, so d is released with it held.
    nb::gil_scoped_release release;
    qe::scan(*src.source, m, pen.data(), rs, out, o);
  }
  return d;
}

// The conversion to size_t is exact because indices has refused negative values. Order and repeats
// survive, so entry i of a result belongs to the i-th listed column.
std::vector<std::size_t> columns_arg(nb::handle columns, std::size_t p) {
  auto v = indices(columns, "columns", p, "p = columns of the source");
  return std::vector<std::size_t>(v.begin(), v.end());
}

nb::dict refit(const PySource& src, const PyModel& model, nb::handle columns, int threads,
               bool firth, double tol, int max_iter, nb::handle progress, nb::handle skip_below) {
  check_rows(src, model);
  const auto cols = columns_arg(columns, src.columns());
  // Negating tol > 0 also refuses NaN, which a plain tol <= 0 would let through.
  if (!(tol > 0) || !std::isfinite(tol)) value_error("tol must be positive, got " + std::to_string(tol));
  if (max_iter < 1) value_error("max_iter must be at least 1, got " + std::to_string(max_iter));
  qe::RefitOptions o;
  o.threads = threads_arg(threads);
  o.firth = firth;
  o.tol = tol;
  o.max_iter = max_iter;
  if (!skip_below.is_none()) {
    // Takes Python floats and ints and their subclasses, numpy.float64 among them. A numeric
    // string or a numpy.float32 is a TypeError.
    if (!PyFloat_Check(skip_below.ptr()) && !PyLong_Check(skip_below.ptr())) {
      type_error("skip_below must be a number or None");
    }
    o.skip_below = PyFloat_AsDouble(skip_below.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legitimate value, so only a
    // pending exception tells the two apart. An int too large for a double, such as 10**400, ends
    // up here as OverflowError.
    if (o.skip_below == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(o.skip_below)) value_error("skip_below is NaN");
  }
  if (!progress.is_none() && !PyCallable_Check(progress.ptr())) type_error("progress must be callable");
  o.progress = progress_hook(progress);
  const std::size_t c = cols.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  nb::dict d;
  // Unlike those of scan, these arrays have one entry per listed column, c in all, and not one per
  // column of the source.
  for (const char* name : {"beta", "se", "deviance", "restricted_deviance", "bound"}) {
    d[name] = owned<double>(c, nan);
  }
  d["iterations"] = owned<std::int32_t>(c, 0);
  d["status"] = owned<std::int8_t>(c, 1);
  // Returns an owning object, because data_of takes a non-const reference and so needs a named
  // variable. The variables below also hold the arrays for the whole run.
  auto get = [&](const char* name) -> nb::object { return d[name]; };
  nb::object beta = get("beta"), se = get("se"), dev = get("deviance"),
             rdev = get("restricted_deviance"), it = get("iterations"), st = get("status"),
             bound = get("bound");
  qe::RefitOutputs out;
  out.beta = data_of<double>(beta);
  out.se = data_of<double>(se);
  out.deviance = data_of<double>(dev);
  // Without Firth the engine gets no place to write this, so the array in the dict keeps its NaN
  // fill.
  out.restricted_deviance = firth ? data_of<double>(rdev) : nullptr;
  out.iterations = data_of<std::int32_t>(it);
  // The engine writes its status codes straight into the int8 array, which works only while
  // RefitStatus is one byte wide. Changing its underlying type means changing the array's type
  // with it.
  out.status = reinterpret_cast<qe::RefitStatus*>(data_of<std::int8_t>(st));
  out.bound = data_of<double>(bound);
  const qe::Model m = model.view();
  {
    nb::gil_scoped_release release;
    qe::refit(*src.source, m, cols, out, o);
  }
  return d;
}

nb::object read_columns(const PySource& src, const PyModel& model, nb::handle columns) {
  check_rows(src, model);
  const auto cols = columns_arg(columns, src.columns());
  const std::size_t n = model.n, c = cols.size();
  // The buffer is not initialised, unlike those from owned: the engine has to write all n * c
  // values.
  double* data = new double[n * c > 0 ? n * c : 1];
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  const qe::Model m = model.view();
  {
    // No progress hook is passed here, so signals are not checked until the read returns.
    nb::gil_scoped_release release;
    qe::read_columns(*src.source, m, cols, data);
  }
  // Strides are in elements: 1 down a column and n from one column to the next. With n = 4, row 1
  // of column 2 is at 2 * 4 + 1 = 9.
  return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(
      data, {n, c}, owner, {1, static_cast<std::int64_t>(n)}));
}

}  // namespace

// text_module.cpp: the .bim index and the table writer.
void bind_text(nb::module_& m);

NB_MODULE(_engine, m) {
  m.doc() = "The Quillet scan engine: column sources, the covariate-adjusted scan and exact refits.";
  // The base classes let Python code catch an InputError as a ValueError and a Cancelled as a
  // RuntimeError without importing either.
  nb::exception<qe::InputError>(m, "InputError", PyExc_ValueError);
  nb::exception<qe::Cancelled>(m, "Cancelled", PyExc_RuntimeError);
  // The codes are exported as plain ints, so they compare directly with the entries of refit's
  // status array.
  m.attr("CONVERGED") = static_cast<int>(qe::RefitStatus::converged);
  m.attr("NOT_CONVERGED") = static_cast<int>(qe::RefitStatus::not_converged);
  m.attr("SEPARATED") = static_cast<int>(qe::RefitStatus::separated);
  m.attr("BOUNDED") = static_cast<int>(qe::RefitStatus::bounded);

  // The base is registered before its subclasses, as nanobind requires, and has no constructor:
  // Python gets a source from a subclass or from window.
  nb::class_<PySource>(m, "Source", "A column source: columns of float64 values, NaN for a missing call.")
      .def_prop_ro("shape", [](const PySource& s) { return nb::make_tuple(s.rows(), s.columns()); },
                   "(rows kept, columns)")
      .def_prop_ro("name", [](const PySource& s) { return s.source->name(); })
      .def("window",
           [](const PySource& s, std::int64_t start, std::int64_t stop) {
             check_columns(s, start, stop);
             PyWindow w;
             // The window is built over the parent's engine source, which the parent goes on
             // owning; the keep_alive<0, 1> below holds the parent for as long as the window
             // lives. With start = 10 and stop = 25 it has 15 columns, and its column 3 is the
             // parent's column 13.
             w.source = qe::column_window(*s.source, static_cast<std::size_t>(start),
                                          static_cast<std::size_t>(stop - start));
             return w;
           },
           nb::arg("start"), nb::arg("stop"), nb::keep_alive<0, 1>(),
           "Columns [start, stop) as a source of their own (column c is column start + c).")
      .def("read",
           [](const PySource& s, std::int64_t start, std::int64_t stop) {
             check_columns(s, start, stop);
             const std::size_t n = s.rows(), c = static_cast<std::size_t>(stop - start);
             double* data = new double[n * c > 0 ? n * c : 1];
             nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
             {
               nb::gil_scoped_release release;
               // With no rows or no columns the reader is not called at all, and the result is an
               // empty array of the right shape.
               if (c > 0 && n > 0) s.source->reader()->read(static_cast<std::size_t>(start), c, data, n);
             }
             return nb::ndarray<nb::numpy, double, nb::ndim<2>>(
                 data, {n, c}, owner, {1, static_cast<std::int64_t>(n)});
           },
           nb::arg("start"), nb::arg("stop"),
           "Columns [start, stop) as they are (NaN for a missing value), an (rows, stop - start) "
           "Fortran-ordered float64 array.");
  nb::class_<PyWindow, PySource>(m, "Window", "Some columns of another source.");

  nb::class_<PyBed, PySource>(m, "BedSource",
                             "A PLINK 1 .bed file: column j is variant j as the count of the "
                             ".bim's A1 allele, NaN for a missing call; samples selects and "
                             "orders the .fam rows kept.")
      .def(nb::new_([](const std::string& path, std::int64_t n_samples, std::int64_t n_variants,
                       nb::handle samples) {
             // Both counts arrive signed so that a negative one can be refused; cast straight to
             // size_t, -1 would become an enormous count.
             if (n_samples < 0) value_error("n_samples must be non-negative");
             if (n_variants < 0) value_error("n_variants must be non-negative");
             // Converted before the GIL is released, because indices works on Python objects. The
             // block that follows uses C++ values only.
             auto keep = samples_arg(samples, static_cast<std::size_t>(n_samples), "rows of the .fam");
             PyBed s;
             {
               nb::gil_scoped_release release;
               s.source = qe::open_bed(path, static_cast<std::size_t>(n_samples),
                                       static_cast<std::size_t>(n_variants), std::move(keep));
             }
             return s;
           }),
           nb::arg("path"), nb::arg("n_samples"), nb::arg("n_variants"), nb::arg("samples") = nb::none());
  nb::class_<PyArray, PySource>(m, "ArraySource",
                                "A 2-D float64, float32 (NaN = missing) or int8 array in memory, "
                                "any strides, read in place (the source keeps a reference to "
                                "it); samples selects and orders its rows.")
      .def(nb::new_([](nb::handle array, nb::handle samples) {
             AnyArray a = as_array(array, "array");
             qe::DType t;
             if (a.dtype() == nb::dtype<double>()) {
               t = qe::DType::float64;
             } else if (a.dtype() == nb::dtype<float>()) {
               t = qe::DType::float32;
             } else if (a.dtype() == nb::dtype<std::int8_t>()) {
               t = qe::DType::int8;
             } else {
               // Only these three dtypes are accepted. A nested list of floats becomes float64 and
               // passes, whereas one of ints becomes a wider integer type than int8 and is
               // refused.
               type_error("array must be float64, float32 or int8, got " + dtype_name(a.dtype()));
             }
             if (a.ndim() != 2) {
               value_error("array must be 2-D (rows, columns), got " + std::to_string(a.ndim()) + "-D");
             }
             auto keep = samples_arg(samples, a.shape(0), "rows of the array");
             PyArray s;
             s.source = qe::array_source(a.data(), t, a.shape(0), a.shape(1), a.stride(0),
                                         a.stride(1), std::move(keep), "array");
             // Copies the handle, not the numbers. When asarray had to build a new array from a
             // list, this is the reference that keeps it in existence, as the source holds only a
             // pointer to its data.
             s.array = a;
             return s;
           }),
           nb::arg("array"), nb::arg("samples") = nb::none());
  nb::class_<PyNpy, PySource>(m, "NpySource",
                              "A 2-D .npy file of float64, float32 or int8 (C or Fortran "
                              "order), read a block of columns at a time.")
      .def(nb::new_([](const std::string& path, nb::handle samples) {
             PyNpy s;
             {
               nb::gil_scoped_release release;
               s.source = qe::open_npy(path);
             }
             // The row count comes from the header: samples are checked
             // against it, then the file is opened with them.
             if (!samples.is_none()) {
               // The first open had no selection, so rows() is still the file's full row count.
               // The check runs with the GIL held, between the two releases, since it reads a
               // Python object.
               auto keep = samples_arg(samples, s.source->rows(), "rows of the array");
               nb::gil_scoped_release release;
               s.source = qe::open_npy(path, std::move(keep));
             }
             return s;
           }),
           nb::arg("path"), nb::arg("samples") = nb::none());

  // Python can read back only n and k, and nothing here changes a model once it is made, so scans
  // can use its vectors without the GIL.
  nb::class_<PyModel>(m, "Model",
                      "The current fit, copied: basis (n, k) W-orthonormal with W = w * var_w, "
                      "y (0/1), mu, eta, var_w, w (0 = row unused) and the deviance.")
      .def(nb::new_(&make_model), nb::arg("basis"), nb::arg("y"), nb::arg("mu"), nb::arg("eta"),
           nb::arg("var_w"), nb::arg("w"), nb::arg("deviance"))
      .def_prop_ro("n", [](const PyModel& m) { return m.n; })
      .def_prop_ro("k", [](const PyModel& m) { return m.k; });

  m.def("scan", &scan, nb::arg("source"), nb::arg("model"), nb::arg("penalty"),
        nb::arg("ranges") = nb::none(), nb::kw_only(), nb::arg("threads") = 1,
        nb::arg("block_columns") = 0, nb::arg("missing") = "mean", nb::arg("progress") = nb::none(),
        "Scores the columns in ranges ((start, stop) or a list of them; None: all) against the "
        "model. Returns a dict of arrays with one entry per column of the source: info, coef, "
        "dev, info_model, mean, xmax, t3, t4, case_sum, control_sum (NaN where not scanned), "
        "n_missing, case_n, control_n (0 where not scanned).");
  m.def("refit", &refit, nb::arg("source"), nb::arg("model"), nb::arg("columns"), nb::kw_only(),
        nb::arg("threads") = 1, nb::arg("firth") = false, nb::arg("tol") = 1e-10,
        nb::arg("max_iter") = 100, nb::arg("progress") = nb::none(),
        nb::arg("skip_below") = nb::none(),
        "Exact logistic refits of the model plus each listed column. Returns a dict of arrays, "
        "one entry per listed column: beta, se, deviance, restricted_deviance (Firth only), "
        "iterations, status (CONVERGED, NOT_CONVERGED, SEPARATED, BOUNDED), bound. With "
        "skip_below (a number; ignored by Firth fits) each column's carrier bound on its "
        "improvement (model deviance minus the refit's) is computed first, into bound, and a "
        "column whose bound is below skip_below is not fitted: status BOUNDED, NaN results. "
        "bound is NaN without skip_below.");
  m.def("read_columns", &read_columns, nb::arg("source"), nb::arg("model"), nb::arg("columns"),
        "The listed columns mean-filled over the model's used rows (unused rows 0), as an "
        "(n, len(columns)) Fortran-ordered float64 array.");
  // Adds the text functions to this same module object, so they appear beside scan and refit in
  // _engine.
  bind_text(m);
}
