// Scores two candidate columns of twelve observations against an
// intercept-only model and refits the first: the column that follows the
// response must come out with a positive coefficient and a lower deviance.
#include <quillet/engine.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main() {
  namespace qe = quillet::engine;
  const std::size_t n = 12;
  std::vector<double> y = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 0};
  // Column 0 follows y (with two disagreements), column 1 does not.
  std::vector<double> x = {2, 0, 1, 2, 0, 1, 2, 0, 0, 1, 0, 0,
                           1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0};
  const double ybar = 0.5, mu0 = ybar, var = mu0 * (1 - mu0);
  std::vector<double> mu(n, mu0), eta(n, 0.0), var_w(n, var), w(n, 1.0);
  std::vector<double> basis(n, 1 / std::sqrt(n * var));  // W-orthonormal intercept
  const qe::Model m{n,        1,           basis.data(), y.data(),
                    mu.data(), eta.data(), var_w.data(), w.data(),
                    2 * n * std::log(2.0)};
  auto src = qe::array_source(x.data(), qe::DType::float64, n, 2, 1, static_cast<std::ptrdiff_t>(n));
  std::vector<double> pen(2, 0.0), info(2), coef(2), dev(2);
  qe::ScanOutputs out;
  out.info = info.data();
  out.coef = coef.data();
  out.dev = dev.data();
  qe::scan(*src, m, pen.data(), {{0, 2}}, out);
  double beta = 0, deviance = 0;
  qe::RefitOutputs r;
  r.beta = &beta;
  r.deviance = &deviance;
  qe::refit(*src, m, {0}, r);
  std::printf("coef %.4f %.4f, dev %.4f %.4f, refit beta %.4f dev %.4f\n", coef[0], coef[1], dev[0],
              dev[1], beta, deviance);
  const bool ok = coef[0] > 0 && dev[0] < dev[1] && dev[0] < m.deviance && beta > coef[0] * 0.5 &&
                  deviance <= dev[0] + 1e-12;
  return ok ? 0 : 1;
}
