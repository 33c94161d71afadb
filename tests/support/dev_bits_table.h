// The committed table of inputs and x86-64 outputs (tests/data/dev_bits.tsv)
// that every architecture's kernels must reproduce: its cases, and how they
// are written and read.
//
// One line per array of a case: the case's name, the array's name and its
// values as 16 hexadecimal digits of their bits, separated by tabs (values by
// single spaces). Lines starting with '#' are comments. A case's shape is in
// its arrays: n = size of y, p = size of penalty, x has n * p entries.
#ifndef QUILLET_TESTS_DEV_BITS_TABLE_H_
#define QUILLET_TESTS_DEV_BITS_TABLE_H_

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quillet_test {

struct DevBitsCase {
  std::string name;
  // Inputs.
  std::vector<double> x, y, mu, eta, var_w, w, penalty;
  // Outputs: pre_sum's sums, then calc_dev_binary's.
  std::vector<double> sums, resid_w, info, coef, dev;

  std::int32_t n() const { return static_cast<std::int32_t>(y.size()); }
  std::int32_t p() const { return static_cast<std::int32_t>(penalty.size()); }
};

// Every array of a case, in the order the table lists them.
struct DevBitsArray {
  const char* name;
  std::vector<double> DevBitsCase::*member;
};
inline const DevBitsArray kDevBitsArrays[] = {{"x", &DevBitsCase::x},
                                              {"y", &DevBitsCase::y},
                                              {"mu", &DevBitsCase::mu},
                                              {"eta", &DevBitsCase::eta},
                                              {"var_w", &DevBitsCase::var_w},
                                              {"w", &DevBitsCase::w},
                                              {"penalty", &DevBitsCase::penalty},
                                              {"sums", &DevBitsCase::sums},
                                              {"resid_w", &DevBitsCase::resid_w},
                                              {"info", &DevBitsCase::info},
                                              {"coef", &DevBitsCase::coef},
                                              {"dev", &DevBitsCase::dev}};

inline void WriteDevBitsCase(std::FILE* out, const DevBitsCase& c) {
  for (const DevBitsArray& a : kDevBitsArrays) {
    std::fprintf(out, "%s\t%s\t", c.name.c_str(), a.name);
    const std::vector<double>& values = c.*a.member;
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint64_t bits;
      std::memcpy(&bits, &values[i], sizeof bits);
      std::fprintf(out, "%s%016" PRIx64, i == 0 ? "" : " ", bits);
    }
    std::fputc('\n', out);
  }
}

// Reads the table; on any malformed line, a missing array or a shape that
// does not add up, returns false with *error saying where.
inline bool ReadDevBitsTable(const std::string& path, std::vector<DevBitsCase>* cases,
                             std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  cases->clear();
  std::string line;
  std::size_t line_no = 0, next_array = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(line_no) + ": ";
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      *error = where + "expected case, array and values separated by tabs";
      return false;
    }
    const std::string name = line.substr(0, tab1);
    const std::string array = line.substr(tab1 + 1, tab2 - tab1 - 1);
    if (next_array == 0) {
      cases->push_back(DevBitsCase{});
      cases->back().name = name;
    }
    DevBitsCase& c = cases->back();
    const DevBitsArray& want = kDevBitsArrays[next_array];
    if (name != c.name || array != want.name) {
      *error = where + "expected array " + want.name + " of case " + c.name;
      return false;
    }
    std::istringstream values(line.substr(tab2 + 1));
    std::string word;
    while (values >> word) {
      if (word.size() != 16 || word.find_first_not_of("0123456789abcdef") != std::string::npos) {
        *error = where + "not 16 hexadecimal digits: " + word;
        return false;
      }
      const std::uint64_t bits = std::strtoull(word.c_str(), nullptr, 16);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      (c.*want.member).push_back(v);
    }
    next_array = (next_array + 1) % std::size(kDevBitsArrays);
    if (next_array != 0) continue;
    const std::size_t n = c.y.size(), p = c.penalty.size();
    const bool shape_ok = n > 0 && p > 0 && c.x.size() == n * p && c.mu.size() == n &&
                          c.eta.size() == n && c.var_w.size() == n && c.w.size() == n &&
                          c.resid_w.size() == n && c.sums.size() == p && c.info.size() == p &&
                          c.coef.size() == p && c.dev.size() == p;
    if (!shape_ok) {
      *error = where + "the arrays of case " + c.name + " do not fit one n x p problem";
      return false;
    }
  }
  if (next_array != 0) {
    *error = path + ": the last case is incomplete";
    return false;
  }
  return true;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_DEV_BITS_TABLE_H_
