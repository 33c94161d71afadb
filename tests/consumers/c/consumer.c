/*
 * Calls both entry points on the worked examples of quillet.h and exits
 * non-zero, naming the value, on any mismatch.
 */
#include <float.h>
#include <math.h>
#include <stdio.h>

#include <quillet.h>

static int failures = 0;

static void expect_exact(const char *what, double got, double want) {
  if (got != want) {
    fprintf(stderr, "consumer_c: %s = %.17g, expected %.17g\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  /* pre_sum: column {1, 2} gives 1 + 4, column {3, 4} gives 9 + 16. */
  {
    const double x[] = {1, 2, 3, 4};
    const double var_w[] = {1, 1};
    const double w[] = {1, 1};
    const int32_t n = 2, p = 2;
    double sums[] = {-1, -1};
    pre_sum(x, &n, &p, var_w, w, sums);
    expect_exact("pre_sum sums[0]", sums[0], 5);
    expect_exact("pre_sum sums[1]", sums[1], 25);
  }

  /* calc_dev_binary: a zero column leaves the fit at mu = 0.5, whose
   * deviance for one event is -2 log(0.5) = 2 ln 2. */
  {
    const double x[] = {0}, y[] = {1}, mu[] = {0.5}, eta[] = {0};
    const double var_w[] = {0.25}, w[] = {1}, penalty[] = {1};
    const int32_t n = 1, p = 1;
    double resid_w[] = {-1}, info[] = {-1}, coef[] = {-1}, dev[] = {-1};
    const double want_dev = 2 * log(2.0);
    calc_dev_binary(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty, info,
                    coef, dev);
    expect_exact("calc_dev_binary resid_w[0]", resid_w[0], 0.5);
    expect_exact("calc_dev_binary info[0]", info[0], 0);
    expect_exact("calc_dev_binary coef[0]", coef[0], 0);
    /* exp and log are only promised to within 1 ulp. */
    if (!(fabs(dev[0] - want_dev) <= 2 * DBL_EPSILON * want_dev)) {
      fprintf(stderr, "consumer_c: calc_dev_binary dev[0] = %.17g, expected %.17g\n",
              dev[0], want_dev);
      ++failures;
    }
  }

  if (failures == 0) puts("consumer_c: both functions give the documented results");
  return failures == 0 ? 0 : 1;
}
