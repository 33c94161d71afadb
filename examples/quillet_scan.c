/*
 * quillet_scan - a small host for the Quillet library.
 *
 * Loads the library at run time, makes a reproducible case/control data set
 * of genotype-like columns (0, 1 or 2 copies of an allele) in which a few
 * columns truly shift the log-odds of the response, fits the intercept-only
 * logistic model, and scores every column in one calc_dev_binary call. It
 * prints the ten columns whose one-step update lowers the deviance most, and
 * how long the call took.
 *
 *   quillet_scan [-n observations] [-p columns] [-s seed] [-l library-path]
 *
 * The library is looked up by its soname, libQuillet.so.1, through the usual
 * search path (this executable's run path points at the build tree); the
 * path given with -l is tried when that fails.
 */
#define _GNU_SOURCE /* dladdr, to report which file was loaded */

#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quillet.h"

typedef void (*pre_sum_fn)(const double *x, const int32_t *n, const int32_t *p,
                           const double *var_w, const double *w, double *sums);
typedef void (*calc_dev_binary_fn)(const double *x, const int32_t *n, const int32_t *p,
                                   const double *y, const double *mu, const double *eta,
                                   const double *var_w, const double *w, double *resid_w,
                                   const double *penalty, double *info, double *coef,
                                   double *dev);

/* The penalty added to every column's information: a light ridge that keeps
 * the step finite for a column of zeros. */
#define PENALTY 0.1
/* Columns that truly shift the log-odds, and how much per allele copy. */
#define ASSOCIATED 5
static const double kEffects[ASSOCIATED] = {0.6, -0.5, 0.45, -0.4, 0.35};
#define TOP 10

/* ------------------------------------------------------------------ PRNG */

/* xoshiro256** seeded through splitmix64: small, fast, and the same stream
 * on every platform for a given seed. */
typedef struct {
  uint64_t s[4];
} rng_t;

static uint64_t splitmix64(uint64_t *state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

static void rng_seed(rng_t *r, uint64_t seed) {
  int k;
  for (k = 0; k < 4; ++k) r->s[k] = splitmix64(&seed);
}

static uint64_t rotl(uint64_t v, int k) { return (v << k) | (v >> (64 - k)); }

static uint64_t rng_next(rng_t *r) {
  const uint64_t result = rotl(r->s[1] * 5, 7) * 9;
  const uint64_t t = r->s[1] << 17;
  r->s[2] ^= r->s[0];
  r->s[3] ^= r->s[1];
  r->s[1] ^= r->s[2];
  r->s[0] ^= r->s[3];
  r->s[2] ^= t;
  r->s[3] = rotl(r->s[3], 45);
  return result;
}

/* Uniform on [0, 1) with 53 random bits. */
static double rng_uniform(rng_t *r) { return (double)(rng_next(r) >> 11) * 0x1.0p-53; }

/* ------------------------------------------------------------- data set */

typedef struct {
  int32_t n, p;
  double *x;                 /* n*p, column after column */
  double *y;                 /* 0/1 response */
  size_t assoc[ASSOCIATED];  /* the truly associated columns */
  int n_assoc;
} data_t;

static int is_associated(const data_t *d, size_t column) {
  int k;
  for (k = 0; k < d->n_assoc; ++k) {
    if (d->assoc[k] == column) return k + 1;
  }
  return 0;
}

/* Allele counts drawn per column with a minor-allele frequency between 0.05
 * and 0.5 (so most entries are 0); the response is Bernoulli with log-odds
 * -0.3 plus the effects of the associated columns. */
static int make_data(data_t *d, uint64_t seed) {
  rng_t r;
  const size_t n = (size_t)d->n;
  const int wanted = d->p < ASSOCIATED ? (int)d->p : ASSOCIATED;
  size_t i, j;
  double *lp = calloc(n, sizeof *lp);
  if (lp == NULL) return -1;
  rng_seed(&r, seed);
  d->n_assoc = 0;
  while (d->n_assoc < wanted) {
    const size_t c = (size_t)(rng_uniform(&r) * d->p);
    if (!is_associated(d, c)) d->assoc[d->n_assoc++] = c;
  }
  for (i = 0; i < (size_t)d->p; ++i) {
    const double maf = 0.05 + 0.45 * rng_uniform(&r);
    const int k = is_associated(d, i);
    double *col = d->x + i * n;
    for (j = 0; j < n; ++j) {
      col[j] = (double)((rng_uniform(&r) < maf) + (rng_uniform(&r) < maf));
      if (k) lp[j] += kEffects[k - 1] * col[j];
    }
  }
  for (j = 0; j < n; ++j) {
    const double prob = 1.0 / (1.0 + exp(-(-0.3 + lp[j])));
    d->y[j] = rng_uniform(&r) < prob ? 1.0 : 0.0;
  }
  free(lp);
  return 0;
}

/* ---------------------------------------------------------------- loading */

static void *load_library(const char *fallback_path, const char **loaded_from) {
  void *h = dlopen("libQuillet.so.1", RTLD_NOW | RTLD_LOCAL);
  *loaded_from = "libQuillet.so.1";
  if (h == NULL && fallback_path != NULL) {
    fprintf(stderr, "quillet_scan: %s; trying %s\n", dlerror(), fallback_path);
    h = dlopen(fallback_path, RTLD_NOW | RTLD_LOCAL);
    *loaded_from = fallback_path;
  }
  if (h == NULL) fprintf(stderr, "quillet_scan: cannot load the library: %s\n", dlerror());
  return h;
}

/* POSIX guarantees that a function's address round-trips through void *;
 * copying the bits keeps ISO C's object/function pointer rule intact. */
static int resolve(void *h, const char *name, void *fn, size_t fn_size) {
  void *sym = dlsym(h, name);
  if (sym == NULL) {
    fprintf(stderr, "quillet_scan: %s not found: %s\n", name, dlerror());
    return -1;
  }
  memcpy(fn, &sym, fn_size);
  return 0;
}

/* ------------------------------------------------------------------- main */

static double seconds_between(const struct timespec *a, const struct timespec *b) {
  return (double)(b->tv_sec - a->tv_sec) + 1e-9 * (double)(b->tv_nsec - a->tv_nsec);
}

static int parse_count(const char *text, const char *what, int32_t *out) {
  char *end;
  long v;
  errno = 0;
  v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 1 || v > INT32_MAX) {
    fprintf(stderr, "quillet_scan: %s must be a whole number from 1 to %ld, not '%s'\n", what,
            (long)INT32_MAX, text);
    return -1;
  }
  *out = (int32_t)v;
  return 0;
}

/* Columns ordered by deviance, lowest first, NaN last. */
static const double *g_dev;
static int by_deviance(const void *a, const void *b) {
  const double da = g_dev[*(const size_t *)a];
  const double db = g_dev[*(const size_t *)b];
  if (isnan(da) || isnan(db)) return isnan(da) - isnan(db);
  return (da > db) - (da < db);
}

static void usage(FILE *to) {
  fprintf(to,
          "usage: quillet_scan [-n observations] [-p columns] [-s seed] [-l library-path]\n"
          "  -n  observations (rows), default 2000\n"
          "  -p  candidate columns, default 20000\n"
          "  -s  seed of the simulated data set, default 1\n"
          "  -l  path of the library, tried if libQuillet.so.1 is not found\n");
}

int main(int argc, char **argv) {
  int32_t n = 2000, p = 20000;
  uint64_t seed = 1;
  const char *library_path = NULL;
  const char *loaded_from;
  void *h;
  pre_sum_fn quillet_pre_sum;
  calc_dev_binary_fn quillet_calc_dev_binary;
  data_t d;
  double *mu, *eta, *var_w, *w, *resid_w, *penalty, *info, *coef, *dev, *sums;
  size_t *order;
  double mean_y = 0, null_dev, ms;
  size_t i, j, cells, nonfinite = 0;
  struct timespec t0, t1;
  int opt, status = 0;

  while ((opt = getopt(argc, argv, "n:p:s:l:h")) != -1) {
    switch (opt) {
      case 'n':
        if (parse_count(optarg, "-n", &n)) return 2;
        break;
      case 'p':
        if (parse_count(optarg, "-p", &p)) return 2;
        break;
      case 's':
        seed = strtoull(optarg, NULL, 0);
        break;
      case 'l':
        library_path = optarg;
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind != argc) {
    usage(stderr);
    return 2;
  }

  h = load_library(library_path, &loaded_from);
  if (h == NULL) return 1;
  if (resolve(h, "pre_sum", &quillet_pre_sum, sizeof quillet_pre_sum) ||
      resolve(h, "calc_dev_binary", &quillet_calc_dev_binary, sizeof quillet_calc_dev_binary)) {
    dlclose(h);
    return 1;
  }
  /* Checked at compile time: the pointer types above are the header's. */
  (void)sizeof(quillet_pre_sum == pre_sum);
  (void)sizeof(quillet_calc_dev_binary == calc_dev_binary);

  cells = (size_t)n * (size_t)p;
  d.n = n;
  d.p = p;
  d.x = malloc(cells * sizeof *d.x);
  d.y = malloc((size_t)n * sizeof *d.y);
  mu = malloc((size_t)n * sizeof *mu);
  eta = malloc((size_t)n * sizeof *eta);
  var_w = malloc((size_t)n * sizeof *var_w);
  w = malloc((size_t)n * sizeof *w);
  resid_w = malloc((size_t)n * sizeof *resid_w);
  penalty = malloc((size_t)p * sizeof *penalty);
  info = malloc((size_t)p * sizeof *info);
  coef = malloc((size_t)p * sizeof *coef);
  dev = malloc((size_t)p * sizeof *dev);
  sums = malloc((size_t)p * sizeof *sums);
  order = malloc((size_t)p * sizeof *order);
  if (!d.x || !d.y || !mu || !eta || !var_w || !w || !resid_w || !penalty || !info || !coef ||
      !dev || !sums || !order) {
    fprintf(stderr, "quillet_scan: out of memory for %ld x %ld\n", (long)n, (long)p);
    status = 1;
    goto done;
  }

  if (make_data(&d, seed) != 0) {
    fprintf(stderr, "quillet_scan: out of memory\n");
    status = 1;
    goto done;
  }

  /* The intercept-only fit: every observation gets the overall rate. */
  for (j = 0; j < (size_t)n; ++j) mean_y += d.y[j];
  mean_y /= n;
  if (mean_y == 0.0 || mean_y == 1.0) {
    fprintf(stderr, "quillet_scan: the response has a single value; try another seed\n");
    status = 1;
    goto done;
  }
  null_dev = 0;
  for (j = 0; j < (size_t)n; ++j) {
    mu[j] = mean_y;
    eta[j] = log(mean_y / (1.0 - mean_y));
    var_w[j] = mean_y * (1.0 - mean_y);
    w[j] = 1.0;
    null_dev -= 2.0 * log(d.y[j] == 1.0 ? mean_y : 1.0 - mean_y);
  }
  for (i = 0; i < (size_t)p; ++i) penalty[i] = PENALTY;

  clock_gettime(CLOCK_MONOTONIC, &t0);
  quillet_calc_dev_binary(d.x, &n, &p, d.y, mu, eta, var_w, w, resid_w, penalty, info, coef,
                          dev);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  ms = 1e3 * seconds_between(&t0, &t1);

  /* pre_sum gives the same information on its own, bit for bit. */
  quillet_pre_sum(d.x, &n, &p, var_w, w, sums);
  if (memcmp(sums, info, (size_t)p * sizeof *sums) != 0) {
    fprintf(stderr, "quillet_scan: pre_sum and calc_dev_binary disagree on the information\n");
    status = 1;
  }

  for (i = 0; i < (size_t)p; ++i) {
    order[i] = i;
    if (!isfinite(dev[i])) ++nonfinite;
  }
  g_dev = dev;
  qsort(order, (size_t)p, sizeof *order, by_deviance);

  printf("quillet_scan: %ld observations, %ld candidate columns, seed %llu\n", (long)n, (long)p,
         (unsigned long long)seed);
  {
    Dl_info where;
    void *sym;
    memcpy(&sym, &quillet_calc_dev_binary, sizeof sym);
    printf("library: %s\n", dladdr(sym, &where) && where.dli_fname ? where.dli_fname : loaded_from);
  }
  printf("cases: %.0f of %ld (rate %.4f); null deviance %.3f; penalty %g\n", mean_y * n, (long)n,
         mean_y, null_dev, PENALTY);
  printf("truly associated columns:");
  for (i = 0; i < (size_t)d.n_assoc; ++i) {
    printf(" %zu (%+.2f)", d.assoc[i], kEffects[i]);
  }
  printf("\ncalc_dev_binary: %.3f ms for %zu entries (%.3f ns per entry)\n", ms, cells,
         1e6 * ms / (double)cells);
  if (nonfinite) printf("columns with a non-finite deviance: %zu\n", nonfinite);
  printf("\n%4s %8s %12s %12s %12s %10s  %s\n", "rank", "column", "coefficient", "information",
         "deviance", "drop", "associated");
  for (i = 0; i < (size_t)p && i < TOP; ++i) {
    const size_t c = order[i];
    const int k = is_associated(&d, c);
    printf("%4zu %8zu %12.5f %12.3f %12.3f %10.3f  ", i + 1, c, coef[c], info[c], dev[c],
           null_dev - dev[c]);
    if (k) {
      printf("yes (%+.2f)\n", kEffects[k - 1]);
    } else {
      printf("no\n");
    }
  }

done:
  free(d.x);
  free(d.y);
  free(mu);
  free(eta);
  free(var_w);
  free(w);
  free(resid_w);
  free(penalty);
  free(info);
  free(coef);
  free(dev);
  free(sums);
  free(order);
  dlclose(h);
  return status;
}
