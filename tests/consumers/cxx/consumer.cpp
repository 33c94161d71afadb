// Calls both entry points from C++ on the worked examples of quillet.h. It
// links only if the header gives the functions C linkage, and exits non-zero,
// naming the value, on any mismatch.
#include <quillet.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void ExpectNear(const char *what, double got, double want, double tolerance) {
  if (!(std::fabs(got - want) <= tolerance)) {
    std::fprintf(stderr, "consumer_cxx: %s = %.17g, expected %.17g\n", what, got, want);
    ++failures;
  }
}

void ExpectExact(const char *what, double got, double want) { ExpectNear(what, got, want, 0.0); }

}  // namespace

int main() {
  {
    const std::int32_t n = 2, p = 2;
    const std::vector<double> x = {1, 2, 3, 4}, var_w = {1, 1}, w = {1, 1};
    std::vector<double> sums(p, -1.0);
    pre_sum(x.data(), &n, &p, var_w.data(), w.data(), sums.data());
    ExpectExact("pre_sum sums[0]", sums[0], 5);
    ExpectExact("pre_sum sums[1]", sums[1], 25);
  }
  {
    const std::int32_t n = 1, p = 1;
    const std::vector<double> x = {0}, y = {1}, mu = {0.5}, eta = {0}, var_w = {0.25}, w = {1},
                              penalty = {1};
    std::vector<double> resid_w(n, -1.0), info(p, -1.0), coef(p, -1.0), dev(p, -1.0);
    calc_dev_binary(x.data(), &n, &p, y.data(), mu.data(), eta.data(), var_w.data(), w.data(),
                    resid_w.data(), penalty.data(), info.data(), coef.data(), dev.data());
    ExpectExact("calc_dev_binary resid_w[0]", resid_w[0], 0.5);
    ExpectExact("calc_dev_binary info[0]", info[0], 0);
    ExpectExact("calc_dev_binary coef[0]", coef[0], 0);
    // A zero column leaves mu at 0.5: one event contributes -2 log(0.5).
    // exp and log are only promised to within 1 ulp.
    const double want_dev = 2 * std::log(2.0);
    ExpectNear("calc_dev_binary dev[0]", dev[0], want_dev, 2 * DBL_EPSILON * want_dev);
  }
  if (failures == 0) std::puts("consumer_cxx: both functions give the documented results");
  return failures == 0 ? 0 : 1;
}
