/*
 * quillet_scan - a first Quillet program.
 *
 * Twelve patients, a 0/1 response to a treatment, and three candidate
 * predictors: the dose they received, their age and the site that treated
 * them. Only the dose goes with the response. Starting from the model with an
 * intercept alone, one calc_dev_binary call scores every candidate: its
 * information, the one-step coefficient it would get, and the binomial
 * deviance of the model with that coefficient added. The candidate that
 * lowers the deviance most is the one to add next.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <quillet.h>

#define N 12 /* observations (patients) */
#define P 3  /* candidate columns */

static const char *const kNames[P] = {"dose", "age", "site"};
static const double kColumns[P][N] = {
    {10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60},  /* dose, mg */
    {34, 51, 47, 39, 62, 38, 45, 55, 61, 49, 58, 36},  /* age, years */
    {1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1},              /* site, 0 or 1 */
};
static const double kResponse[N] = {0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1};

int main(void) {
  const int32_t n = N, p = P;
  double x[N * P];
  double mu[N], eta[N], var_w[N], w[N], resid_w[N];
  double penalty[P], sums[P], info[P], coef[P], dev[P];
  double rate = 0, null_dev = 0;
  int i, j, best = 0;

  /* The matrix goes column after column: observation j of column i is
   * x[i*n + j]. Each column is centred, so that a step on its coefficient
   * does not also do the intercept's work. */
  for (i = 0; i < P; ++i) {
    double mean = 0;
    for (j = 0; j < N; ++j) mean += kColumns[i][j] / N;
    for (j = 0; j < N; ++j) x[i * N + j] = kColumns[i][j] - mean;
  }

  /* The current fit: an intercept alone, which predicts the overall rate for
   * everyone. var_w is the logistic variance mu * (1 - mu); every weight is 1. */
  for (j = 0; j < N; ++j) rate += kResponse[j] / N;
  for (j = 0; j < N; ++j) {
    mu[j] = rate;
    eta[j] = log(rate / (1 - rate));
    var_w[j] = rate * (1 - rate);
    w[j] = 1;
    null_dev += -2 * log(kResponse[j] == 1 ? rate : 1 - rate);
  }
  /* A ridge added to each column's information; 0 takes the plain Newton
   * step. */
  for (i = 0; i < P; ++i) penalty[i] = 0;

  /* pre_sum gives the information alone; calc_dev_binary gives it again, bit
   * for bit, with the step and the deviance. */
  pre_sum(x, &n, &p, var_w, w, sums);
  calc_dev_binary(x, &n, &p, kResponse, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
  if (memcmp(sums, info, sizeof sums) != 0) {
    fprintf(stderr, "quillet_scan: pre_sum and calc_dev_binary disagree\n");
    return 1;
  }

  printf("%d observations, %d with a response; intercept-only deviance %.3f\n\n", N,
         (int)(rate * N + 0.5), null_dev);
  printf("%-9s %12s %12s %10s %8s\n", "candidate", "information", "coefficient", "deviance",
         "drop");
  for (i = 0; i < P; ++i) {
    printf("%-9s %12.3f %12.4f %10.3f %8.3f\n", kNames[i], info[i], coef[i], dev[i],
           null_dev - dev[i]);
    if (dev[i] < dev[best]) best = i;
  }
  printf("\nbest candidate: %s (deviance %.3f -> %.3f)\n", kNames[best], null_dev, dev[best]);
  return 0;
}
