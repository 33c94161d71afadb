/*
 * Compiled as C and as C++ with warnings as errors: the header must be clean
 * in either language and safe to include twice. The explicit pointer types pin
 * the signatures that hosts resolving the names by hand rely on, and the
 * header's own pointer types must accept the functions too (a pointer of any
 * other type does not, in either language).
 */
#include <quillet.h>
#include <quillet.h>

void (*quillet_check_pre_sum)(const double *, const int32_t *, const int32_t *,
                              const double *, const double *, double *) = &pre_sum;
void (*quillet_check_calc_dev_binary)(const double *, const int32_t *, const int32_t *,
                                      const double *, const double *, const double *,
                                      const double *, const double *, double *,
                                      const double *, double *, double *,
                                      double *) = &calc_dev_binary;

quillet_pre_sum_fn quillet_check_pre_sum_fn = &pre_sum;
quillet_calc_dev_binary_fn quillet_check_calc_dev_binary_fn = &calc_dev_binary;
