/*
 * A host that loads Quillet at run time, as a foreign-language runtime would:
 * it never links the library (quillet.h lends it the pointer types only),
 * opens the image with dlopen, resolves the two entry points with dlsym, and
 * calls them on the worked examples of quillet.h and on a matrix wide and long
 * enough for the vector kernels, where calc_dev_binary's information must be
 * pre_sum's sums bit for bit. Every further name on the command line must not
 * resolve.
 *
 *   dlopen_host [-f FILE] LIBRARY [HIDDEN_NAME...]
 *
 * LIBRARY is what dlopen is given (a soname or a path). With -f, the entry
 * points must come from FILE (the same file, by device and inode), so that a
 * copy found first on the search path cannot pass for the one under test.
 */
#define _GNU_SOURCE /* dladdr */

#include <dlfcn.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <quillet.h>

static int failures = 0;

static void expect(const char *what, double got, double want, double tolerance) {
  if (!(fabs(got - want) <= tolerance)) {
    fprintf(stderr, "dlopen_host: %s = %.17g, expected %.17g\n", what, got, want);
    ++failures;
  }
}

/* dlsym into a function pointer of the given size. ISO C has no conversion
 * from void * to a function pointer; POSIX guarantees that the
 * representations agree, so the bytes are copied. Any earlier error is
 * cleared so that dlerror() reports this lookup's. */
static int resolve(void *handle, const char *name, void *fn, size_t fn_size) {
  void *sym;
  dlerror();
  sym = dlsym(handle, name);
  if (sym == NULL) {
    fprintf(stderr, "dlopen_host: %s not found: %s\n", name, dlerror());
    return -1;
  }
  memcpy(fn, &sym, fn_size);
  return 0;
}

/* The file that holds both entry points, which must be one file and, when
 * `expected` is given, that file (by device and inode). */
static const char *check_origin(const void *pre_sum_code, const void *calc_dev_binary_code,
                                const char *expected) {
  Dl_info a, b;
  struct stat got, want;
  if (dladdr(pre_sum_code, &a) == 0 || dladdr(calc_dev_binary_code, &b) == 0 ||
      a.dli_fname == NULL || b.dli_fname == NULL) {
    fprintf(stderr, "dlopen_host: dladdr cannot place the resolved entry points\n");
    ++failures;
    return "(unknown)";
  }
  if (a.dli_fbase != b.dli_fbase) {
    fprintf(stderr, "dlopen_host: pre_sum comes from %s, calc_dev_binary from %s\n", a.dli_fname,
            b.dli_fname);
    ++failures;
  }
  if (expected != NULL) {
    if (stat(a.dli_fname, &got) != 0 || stat(expected, &want) != 0 ||
        got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
      fprintf(stderr, "dlopen_host: the entry points come from %s, not from %s\n", a.dli_fname,
              expected);
      ++failures;
    }
  }
  return a.dli_fname;
}

/* 45 observations by 37 columns: every vector width runs full blocks and a
 * partial one in both directions. Genotype-like entries (0, 1, 2), weights
 * that vary, every output first filled with NaN so that an entry left
 * unwritten shows. */
static void scan_agrees_with_pre_sum(quillet_pre_sum_fn pre_sum_at,
                                     quillet_calc_dev_binary_fn calc_dev_binary_at) {
  enum { kN = 45, kP = 37 };
  const int32_t n = kN, p = kP;
  static double x[kN * kP];
  double y[kN], mu[kN], eta[kN], var_w[kN], w[kN], resid_w[kN];
  double penalty[kP], sums[kP], info[kP], coef[kP], dev[kP];
  int i, j;
  for (j = 0; j < kN; ++j) {
    y[j] = j % 3 == 1 ? 1.0 : 0.0;
    eta[j] = -0.5 + 0.05 * (j % 7);
    mu[j] = 1 / (1 + exp(-eta[j]));
    var_w[j] = mu[j] * (1 - mu[j]);
    w[j] = 1 + j % 4;
    resid_w[j] = NAN;
  }
  for (i = 0; i < kP; ++i) {
    penalty[i] = 0.5;
    sums[i] = info[i] = coef[i] = dev[i] = NAN;
    for (j = 0; j < kN; ++j) {
      x[i * kN + j] = ((i * 7 + j * 13) % 5 == 0) + ((i * 3 + j * 11) % 4 == 0);
    }
  }
  pre_sum_at(x, &n, &p, var_w, w, sums);
  calc_dev_binary_at(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
  if (memcmp(sums, info, sizeof sums) != 0) {
    fprintf(stderr, "dlopen_host: 45 x 37: calc_dev_binary's info is not pre_sum's sums\n");
    ++failures;
  }
  for (j = 0; j < kN; ++j) {
    if (!isfinite(resid_w[j])) {
      fprintf(stderr, "dlopen_host: 45 x 37: resid_w[%d] = %g\n", j, resid_w[j]);
      ++failures;
    }
  }
  for (i = 0; i < kP; ++i) {
    if (!isfinite(sums[i]) || !isfinite(coef[i]) || !isfinite(dev[i])) {
      fprintf(stderr, "dlopen_host: 45 x 37: column %d: sums %g, coef %g, dev %g\n", i, sums[i],
              coef[i], dev[i]);
      ++failures;
    }
  }
}

int main(int argc, char **argv) {
  const char *expected_file = NULL, *loaded_file;
  void *handle;
  quillet_pre_sum_fn pre_sum_at;
  quillet_calc_dev_binary_fn calc_dev_binary_at;
  int first = 1, i;

  if (argc > 2 && strcmp(argv[1], "-f") == 0) {
    expected_file = argv[2];
    first = 3;
  }
  if (argc <= first) {
    fprintf(stderr, "usage: %s [-f FILE] LIBRARY [HIDDEN_NAME...]\n", argv[0]);
    return 2;
  }
  handle = dlopen(argv[first], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "dlopen_host: %s\n", dlerror());
    return 1;
  }
  if (resolve(handle, "pre_sum", &pre_sum_at, sizeof pre_sum_at) != 0 ||
      resolve(handle, "calc_dev_binary", &calc_dev_binary_at, sizeof calc_dev_binary_at) != 0) {
    return 1;
  }
  {
    void *a, *b;
    memcpy(&a, &pre_sum_at, sizeof a);
    memcpy(&b, &calc_dev_binary_at, sizeof b);
    loaded_file = check_origin(a, b, expected_file);
  }

  {
    const double x[] = {1, 2, 3, 4}, var_w[] = {1, 1}, w[] = {1, 1};
    const int32_t n = 2, p = 2;
    double sums[] = {-1, -1};
    pre_sum_at(x, &n, &p, var_w, w, sums);
    expect("pre_sum sums[0]", sums[0], 5, 0);
    expect("pre_sum sums[1]", sums[1], 25, 0);
  }
  {
    const double x[] = {0}, y[] = {1}, mu[] = {0.5}, eta[] = {0};
    const double var_w[] = {0.25}, w[] = {1}, penalty[] = {1};
    const int32_t n = 1, p = 1;
    double resid_w[] = {-1}, info[] = {-1}, coef[] = {-1}, dev[] = {-1};
    const double want_dev = 2 * log(2.0);
    calc_dev_binary_at(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
    expect("calc_dev_binary resid_w[0]", resid_w[0], 0.5, 0);
    expect("calc_dev_binary info[0]", info[0], 0, 0);
    expect("calc_dev_binary coef[0]", coef[0], 0, 0);
    /* exp and log are only promised to within 1 ulp. */
    expect("calc_dev_binary dev[0]", dev[0], want_dev, 2 * DBL_EPSILON * want_dev);
  }
  scan_agrees_with_pre_sum(pre_sum_at, calc_dev_binary_at);

  for (i = first + 1; i < argc; ++i) {
    dlerror();
    if (dlsym(handle, argv[i]) != NULL) {
      fprintf(stderr, "dlopen_host: %s resolves, but only the two entry points may\n", argv[i]);
      ++failures;
    }
  }

  printf("dlopen_host: %s is %s\n", argv[first], loaded_file);
  if (dlclose(handle) != 0) {
    fprintf(stderr, "dlopen_host: dlclose: %s\n", dlerror());
    ++failures;
  }
  if (failures == 0)
    printf("dlopen_host: entry points work, %d other names hidden\n", argc - first - 1);
  return failures == 0 ? 0 : 1;
}
