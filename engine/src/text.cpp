// The .bim reader and the number formats of the scan's tables.
#include "quillet/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "quillet/engine.h"

namespace quillet::engine {
namespace {

constexpr std::size_t kBufferBytes = 1 << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string quoted(std::string_view s) {
  std::string out = "'";
  out.append(s);
  out += "'";
  return out;
}

}  // namespace

BimReader::BimReader(const std::string& path) : path_(path), buffer_(kBufferBytes) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    throw InputError(path + ": cannot open the .bim file (" + std::strerror(errno) + ")");
  }
}

BimReader::~BimReader() {
  if (file_ != nullptr) std::fclose(file_);
}

bool BimReader::fill() {
  if (eof_) return false;
  const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  if (got < buffer_.size()) {
    if (std::ferror(file_)) {
      throw InputError(path_ + ": cannot read the .bim file (" + std::strerror(errno) + ")");
    }
    eof_ = true;
  }
  begin_ = 0;
  end_ = got;
  return got > 0;
}

bool BimReader::next() {
  for (;;) {
    // One line: from begin_ to the next newline, joined with what a previous
    // buffer held of it.
    std::string_view text;
    carry_.clear();
    bool complete = false;
    while (!complete) {
      if (begin_ == end_ && !fill()) break;
      const char* start = buffer_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      const std::size_t len = nl ? static_cast<const char*>(nl) - start : end_ - begin_;
      if (nl && carry_.empty()) {
        text = std::string_view(start, len);
      } else {
        carry_.append(start, len);
      }
      begin_ += len + (nl ? 1 : 0);
      complete = nl != nullptr;
    }
    if (!complete && carry_.empty() && text.empty()) return false;  // end of file
    if (!carry_.empty()) text = carry_;
    ++line_;
    int count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_space(text[i])) ++i;
      if (i == text.size()) break;
      const std::size_t from = i;
      while (i < text.size() && !is_space(text[i])) ++i;
      if (count < 6) fields_[count] = text.substr(from, i - from);
      ++count;
    }
    if (count == 0) continue;  // a blank line
    if (count != 6) {
      throw InputError(path_ + ": line " + std::to_string(line_) + " has " +
                       std::to_string(count) + " fields, expected 6");
    }
    return true;
  }
}

BimIndex index_bim(const std::string& path) {
  BimReader bim(path);
  BimIndex index;
  std::unordered_map<std::string, std::int32_t> codes;
  while (bim.next()) {
    const std::string_view cm = bim.field(2), pos = bim.field(3);
    double cm_value = 0;
    auto cm_end = std::from_chars(cm.data(), cm.data() + cm.size(), cm_value);
    if (cm_end.ec != std::errc() || cm_end.ptr != cm.data() + cm.size()) {
      throw InputError(path + ": line " + std::to_string(bim.line()) + " has CM " + quoted(cm) +
                       ", which is not a number");
    }
    std::int64_t pos_value = 0;
    auto pos_end = std::from_chars(pos.data(), pos.data() + pos.size(), pos_value);
    if (pos_end.ec != std::errc() || pos_end.ptr != pos.data() + pos.size()) {
      throw InputError(path + ": line " + std::to_string(bim.line()) + " has POS " +
                       quoted(pos) + ", which is not an integer");
    }
    const std::string chrom(bim.field(0));
    auto [at, added] = codes.emplace(chrom, static_cast<std::int32_t>(index.chrom_names.size()));
    if (added) index.chrom_names.push_back(chrom);
    index.chrom.push_back(at->second);
    index.pos.push_back(pos_value);
    ++index.variants;
  }
  return index;
}

void append_general(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "NA";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  out.append(buf, res.ptr);
}

void append_pvalue(std::string& out, double p, double log10p, int digits) {
  if (std::isnan(p)) {
    out += "NA";
    return;
  }
  if (!(std::isfinite(log10p) && log10p > 300.0)) {
    append_general(out, p, digits);
    return;
  }
  double exponent = std::ceil(log10p);
  std::string mantissa;
  append_general(mantissa, std::pow(10.0, exponent - log10p), digits);  // in [1, 10)
  if (std::strtod(mantissa.c_str(), nullptr) >= 10.0) {  // rounded up to the next power
    mantissa = "1";
    exponent -= 1.0;
  }
  out += mantissa;
  out += "e-";
  out += std::to_string(static_cast<long long>(exponent));
}

}  // namespace quillet::engine
