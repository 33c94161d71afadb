// Quillet scan engine: the text files around a scan. PLINK .bim files read
// line by line (the variants' names and places, without holding the file),
// and numbers written as the scan's tables write them.
//
// A scan of a million variants keeps none of their names: the places the
// plots need come from index_bim (a few bytes a variant), and a table's
// rows take their .bim fields from a BimReader that walks the file in step
// with the rows being written.
#ifndef QUILLET_ENGINE_TEXT_H
#define QUILLET_ENGINE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::engine {

// A .bim file's lines one at a time: six whitespace-separated fields
// (chromosome, variant ID, position in centimorgans, base-pair position,
// allele 1, allele 2). Blank lines are skipped and not counted as variants.
// A line with another number of fields is an InputError naming the file and
// the line.
class BimReader {
 public:
  explicit BimReader(const std::string& path);
  ~BimReader();
  BimReader(const BimReader&) = delete;
  BimReader& operator=(const BimReader&) = delete;

  // Moves to the next variant's line; false at the end of the file.
  bool next();
  // Field k (0-5) of the current line; valid until the next call to next().
  std::string_view field(int k) const { return fields_[k]; }
  // The current line's number in the file, counting from 1.
  std::size_t line() const { return line_; }
  const std::string& path() const { return path_; }

 private:
  bool fill();
  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;  // unread bytes of buffer_
  bool eof_ = false;
  std::string carry_;                // a line that ran past the buffer
  std::string_view fields_[6];
  std::size_t line_ = 0;
};

// What plots and checks need of a .bim, for every variant: its chromosome
// (an index into chrom_names, in order of first appearance) and base-pair
// position. Checks every line (six fields, a number for the centimorgans,
// an integer for the position) and throws InputError naming the file, the
// line and the value otherwise.
struct BimIndex {
  std::size_t variants = 0;
  std::vector<std::int32_t> chrom;
  std::vector<std::string> chrom_names;
  std::vector<std::int64_t> pos;
};
BimIndex index_bim(const std::string& path);

// Appends v as printf's "%.<digits>g" writes it; NaN as "NA".
void append_general(std::string& out, double v, int digits = 6);

// Appends a p-value with `digits` significant digits. Below 1e-300, where
// binary64 loses digits and then underflows to 0, it is written from
// log10p = -log10 p instead (1.58489e-973 for log10p = 972.8); NaN as "NA".
void append_pvalue(std::string& out, double p, double log10p, int digits = 6);

}  // namespace quillet::engine

#endif  // QUILLET_ENGINE_TEXT_H
