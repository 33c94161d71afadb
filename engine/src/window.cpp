// A window of a source's columns.
#include <memory>
#include <stdexcept>
#include <string>

#include "quillet/engine.h"

namespace quillet::engine {
namespace {

class WindowReader final : public Reader {
 public:
  WindowReader(std::unique_ptr<Reader> inner, std::size_t first)
      : inner_(std::move(inner)), first_(first) {}
  void read(std::size_t first, std::size_t count, double* out, std::size_t ld) override {
    inner_->read(first_ + first, count, out, ld);
  }
  std::size_t source_row(std::size_t i) const override { return inner_->source_row(i); }

 private:
  std::unique_ptr<Reader> inner_;
  std::size_t first_;
};

class WindowSource final : public Source {
 public:
  WindowSource(const Source& inner, std::size_t first, std::size_t count)
      : inner_(inner), first_(first), count_(count) {}
  std::size_t rows() const override { return inner_.rows(); }
  std::size_t columns() const override { return count_; }
  std::unique_ptr<Reader> reader() const override {
    return std::make_unique<WindowReader>(inner_.reader(), first_);
  }
  void check_unchanged() const override { inner_.check_unchanged(); }
  const std::string& name() const override { return inner_.name(); }

 private:
  const Source& inner_;
  std::size_t first_, count_;
};

}  // namespace

std::unique_ptr<Source> column_window(const Source& inner, std::size_t first, std::size_t count) {
  if (first > inner.columns() || count > inner.columns() - first) {
    throw std::out_of_range("column window [" + std::to_string(first) + ", " +
                            std::to_string(first + count) + ") is not within the source's " +
                            std::to_string(inner.columns()) + " columns");
  }
  return std::make_unique<WindowSource>(inner, first, count);
}

}  // namespace quillet::engine
