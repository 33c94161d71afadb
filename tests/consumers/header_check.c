/*
 * Compiled as C and as C++ with warnings as errors: the header must be clean
 * in either language, safe to include twice, and declare exactly the
 * signatures that hosts resolving the names by hand rely on (a pointer of any
 * other type does not accept the function).
 */
#include <quillet.h>
#include <quillet.h>

void (*quillet_check_pre_sum)(const double *, const int32_t *, const int32_t *,
                              const double *, const double *, double *) = pre_sum;
void (*quillet_check_calc_dev_binary)(const double *, const int32_t *, const int32_t *,
                                      const double *, const double *, const double *,
                                      const double *, const double *, double *,
                                      const double *, double *, double *,
                                      double *) = calc_dev_binary;
