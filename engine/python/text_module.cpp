// quillet._engine's text functions: a .bim's index, and the rows of a table
// formatted in C++ (Python's formatting of a hundred thousand rows of twenty
// numbers takes seconds; this takes a few hundredths).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quillet/engine.h"
#include "quillet/text.h"

namespace nb = nanobind;
namespace qe = quillet::engine;

namespace {

// Hands a vector to Python as a one-dimensional numpy array without copying its elements: the
// vector moves to the heap, and the capsule passed as the array's owner deletes it when the last
// reference goes.
template <class T>
nb::object owned_vector(std::vector<T>&& v) {
  auto* holder = new std::vector<T>(std::move(v));
  nb::capsule owner(holder, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return nb::cast(nb::ndarray<nb::numpy, T, nb::ndim<1>>(holder->data(), {holder->size()}, owner));
}

using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Int64s = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::device::cpu>;
using Int8s = nb::ndarray<const std::int8_t, nb::ndim<1>, nb::device::cpu>;

// One column of a table, as the formatting loop reads it.
struct BimField { int k; };
// Strides count elements, not bytes, and follow the caller's view: for a[::2] the stride is 2 and
// row 3 reads data[6]; a reversed view has a negative one, hence the signed type.
struct Floats { const double* data; std::int64_t stride; };
struct Ints { const std::int64_t* data; std::int64_t stride; };
struct PValues { Floats p, log10p; };
struct Labels { const std::int8_t* codes; std::int64_t stride; std::vector<std::string> names; };
// The strings are C++ copies, so the loop can read them while Python's lock is released.
struct Texts { std::vector<std::string> values; };
using Column = std::variant<BimField, Floats, Ints, PValues, Labels, Texts>;

[[noreturn]] void bad(const std::string& msg) { throw nb::value_error(msg.c_str()); }

// Demands equality, so a longer array is refused as well as a shorter one. k is the column's
// zero-based place in the spec and serves only the message.
template <class Array>
void check_rows(const Array& a, std::size_t rows, std::size_t k) {
  if (a.shape(0) != rows) {
    bad("column " + std::to_string(k) + " has " + std::to_string(a.shape(0)) + " rows, expected " +
        std::to_string(rows));
  }
}

Floats floats(nb::handle obj, std::size_t rows, std::size_t k) {
  auto a = nb::cast<Doubles>(obj);
  check_rows(a, rows, k);
  return {a.data(), a.stride(0)};
}

// Formats rows of a table; the .bim fields come from a reader that walks the
// file in step with the rows, so that a table of any length is written a
// chunk at a time without the .bim in memory.
class TableWriter {
 public:
  explicit TableWriter(nb::handle bim) {
    if (!bim.is_none()) bim_ = std::make_unique<qe::BimReader>(nb::cast<std::string>(bim));
  }

  nb::bytes format(nb::list spec, std::size_t rows) {
    std::vector<Column> columns;
    std::size_t k = 0;
    for (nb::handle item : spec) {
      nb::tuple t = nb::cast<nb::tuple>(item);
      const std::string kind = nb::cast<std::string>(t[0]);
      if (kind == "bim") {
        if (!bim_) bad("a .bim field without a .bim");
        columns.emplace_back(BimField{nb::cast<int>(t[1])});
      } else if (kind == "float") {
        columns.emplace_back(floats(t[1], rows, k));
      } else if (kind == "int") {
        auto a = nb::cast<Int64s>(t[1]);
        check_rows(a, rows, k);
        columns.emplace_back(Ints{a.data(), a.stride(0)});
      } else if (kind == "pvalue") {
        columns.emplace_back(PValues{floats(t[1], rows, k), floats(t[2], rows, k)});
      } else if (kind == "label") {
        auto a = nb::cast<Int8s>(t[1]);
        check_rows(a, rows, k);
        Labels labels{a.data(), a.stride(0), nb::cast<std::vector<std::string>>(t[2])};
        // Checking every code here lets the loop index names without a test per cell. With three
        // names, codes 0 to 2 pass, while 3 and -1 are refused.
        for (std::size_t i = 0; i < rows; ++i) {
          const int code = labels.codes[static_cast<std::int64_t>(i) * labels.stride];
          if (code < 0 || static_cast<std::size_t>(code) >= labels.names.size()) {
            bad("column " + std::to_string(k) + " has the label code " + std::to_string(code));
          }
        }
        columns.emplace_back(std::move(labels));
      } else if (kind == "text") {
        Texts texts{nb::cast<std::vector<std::string>>(t[1])};
        if (texts.values.size() != rows) bad("column " + std::to_string(k) + " has another length");
        columns.emplace_back(std::move(texts));
      } else {
        bad("unknown column kind '" + kind + "'");
      }
      ++k;
    }
    std::string out;
    // Ten bytes a cell is only a first guess (1000 rows of 20 columns reserve 200,000); longer
    // text makes the string grow.
    out.reserve(rows * columns.size() * 10);
    {
      // No Python object may be used inside this block. It closes before the bytes object is
      // built, and an exception leaving it takes the lock back too.
      nb::gil_scoped_release release;
      for (std::size_t i = 0; i < rows; ++i) {
        // Advances once per row, before any cell is written, even when the spec has no .bim
        // column; otherwise the reader would fall out of step with later chunks. Running out of
        // lines discards the text built so far.
        if (bim_ && !bim_->next()) {
          throw qe::InputError(bim_->path() + ": has fewer lines than the table has rows");
        }
        const auto at = static_cast<std::int64_t>(i);
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (c) out += '\t';
          // The overload of write is chosen by the column's type, so a new alternative in Column
          // needs its own write to compile.
          std::visit([&](const auto& col) { write(out, col, i, at); }, columns[c]);
        }
        out += '\n';
      }
    }
    return nb::bytes(out.data(), out.size());
  }

 private:
  // Reads the line that format's latest next() moved to, so it is the one overload that needs the
  // object and isn't static.
  void write(std::string& out, const BimField& f, std::size_t, std::int64_t) const {
    out.append(bim_->field(f.k));
  }
  static void write(std::string& out, const Floats& f, std::size_t, std::int64_t at) {
    qe::append_general(out, f.data[at * f.stride]);
  }
  static void write(std::string& out, const Ints& f, std::size_t, std::int64_t at) {
    out += std::to_string(f.data[at * f.stride]);
  }
  static void write(std::string& out, const PValues& f, std::size_t, std::int64_t at) {
    qe::append_pvalue(out, f.p.data[at * f.p.stride], f.log10p.data[at * f.log10p.stride]);
  }
  // Has no bounds check of its own: it relies on format having checked the codes.
  static void write(std::string& out, const Labels& f, std::size_t, std::int64_t at) {
    out += f.names[static_cast<std::size_t>(f.codes[at * f.stride])];
  }
  static void write(std::string& out, const Texts& f, std::size_t i, std::int64_t) {
    out += f.values[i];
  }

  // Null when no .bim was given; otherwise its position in the file persists between calls to
  // format.
  std::unique_ptr<qe::BimReader> bim_;
};

nb::dict index_bim(const std::string& path) {
  qe::BimIndex index;
  {
    // The path is already a C++ string and the index a C++ struct, so the file can be read while
    // other Python threads run; the dict is built only after the lock is back.
    nb::gil_scoped_release release;
    index = qe::index_bim(path);
  }
  nb::dict d;
  d["variants"] = index.variants;
  d["chrom"] = owned_vector(std::move(index.chrom));
  d["chrom_names"] = nb::cast(index.chrom_names);
  d["pos"] = owned_vector(std::move(index.pos));
  return d;
}

}  // namespace

void bind_text(nb::module_& m) {
  m.def("index_bim", &index_bim, nb::arg("path"),
        "Every variant's chromosome (codes into chrom_names) and position, checking each line "
        "of the .bim; InputError names the file, the line and the value.");
  nb::class_<TableWriter>(m, "TableWriter",
                          "Rows of a table as tab-separated text; .bim fields from a reader "
                          "that walks the .bim in step with the rows.")
      .def(nb::init<nb::handle>(), nb::arg("bim") = nb::none())
      .def("format", &TableWriter::format, nb::arg("columns"), nb::arg("rows"),
           "columns: a list of ('bim', field), ('float', array), ('int', array), "
           "('pvalue', p, log10p), ('label', int8 codes, names), ('text', strings).");
}
