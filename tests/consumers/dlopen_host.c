/*
 * A host that knows nothing of Quillet but its two names and their C
 * signatures, as a foreign-language runtime would: it loads the image with
 * dlopen, resolves the entry points with dlsym, calls each on the worked
 * example of quillet.h, and checks that every further name given on the
 * command line cannot be resolved.
 *
 *   dlopen_host LIBRARY [HIDDEN_NAME...]
 */
#include <dlfcn.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void pre_sum_fn(const double *, const int32_t *, const int32_t *,
                        const double *, const double *, double *);
typedef void calc_dev_binary_fn(const double *, const int32_t *,
                                const int32_t *, const double *,
                                const double *, const double *,
                                const double *, const double *, double *,
                                const double *, double *, double *, double *);

static int failures = 0;

static void expect(const char *what, double got, double want, double tolerance) {
  if (!(fabs(got - want) <= tolerance)) {
    fprintf(stderr, "dlopen_host: %s = %.17g, expected %.17g\n", what, got, want);
    ++failures;
  }
}

/* dlsym, with any earlier error cleared so that dlerror() reports this one. */
static void *resolve(void *handle, const char *name) {
  dlerror();
  return dlsym(handle, name);
}

int main(int argc, char **argv) {
  void *handle, *sym;
  pre_sum_fn *pre_sum;
  calc_dev_binary_fn *calc_dev_binary;
  int i;

  if (argc < 2) {
    fprintf(stderr, "usage: %s LIBRARY [HIDDEN_NAME...]\n", argv[0]);
    return 2;
  }
  handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    fprintf(stderr, "dlopen_host: %s\n", dlerror());
    return 1;
  }

  sym = resolve(handle, "pre_sum");
  if (!sym) {
    fprintf(stderr, "dlopen_host: pre_sum not found: %s\n", dlerror());
    return 1;
  }
  /* ISO C has no conversion from void * to a function pointer; POSIX
   * guarantees that the representations agree, so copy the bytes. */
  memcpy(&pre_sum, &sym, sizeof sym);
  sym = resolve(handle, "calc_dev_binary");
  if (!sym) {
    fprintf(stderr, "dlopen_host: calc_dev_binary not found: %s\n", dlerror());
    return 1;
  }
  memcpy(&calc_dev_binary, &sym, sizeof sym);

  {
    const double x[] = {1, 2, 3, 4}, var_w[] = {1, 1}, w[] = {1, 1};
    const int32_t n = 2, p = 2;
    double sums[] = {-1, -1};
    pre_sum(x, &n, &p, var_w, w, sums);
    expect("pre_sum sums[0]", sums[0], 5, 0);
    expect("pre_sum sums[1]", sums[1], 25, 0);
  }
  {
    const double x[] = {0}, y[] = {1}, mu[] = {0.5}, eta[] = {0};
    const double var_w[] = {0.25}, w[] = {1}, penalty[] = {1};
    const int32_t n = 1, p = 1;
    double resid_w[] = {-1}, info[] = {-1}, coef[] = {-1}, dev[] = {-1};
    const double want_dev = 2 * log(2.0);
    calc_dev_binary(x, &n, &p, y, mu, eta, var_w, w, resid_w, penalty, info,
                    coef, dev);
    expect("calc_dev_binary resid_w[0]", resid_w[0], 0.5, 0);
    expect("calc_dev_binary info[0]", info[0], 0, 0);
    expect("calc_dev_binary coef[0]", coef[0], 0, 0);
    expect("calc_dev_binary dev[0]", dev[0], want_dev, 2 * DBL_EPSILON * want_dev);
  }

  for (i = 2; i < argc; ++i) {
    if (resolve(handle, argv[i])) {
      fprintf(stderr, "dlopen_host: %s resolves, but only the two entry points may\n",
              argv[i]);
      ++failures;
    }
  }

  if (dlclose(handle) != 0) {
    fprintf(stderr, "dlopen_host: dlclose: %s\n", dlerror());
    ++failures;
  }
  if (failures == 0)
    printf("dlopen_host: entry points work, %d other names hidden\n", argc - 2);
  return failures == 0 ? 0 : 1;
}
