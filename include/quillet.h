/*
 * quillet.h - column kernels for scoring regression candidates.
 *
 * Quillet scores every column of a design matrix as a candidate for a
 * single-coefficient update of a current fit. The library exports exactly two
 * functions, both with C linkage and the platform's standard C calling
 * convention:
 *
 *   pre_sum          weighted squared column sums
 *   calc_dev_binary  information, penalised one-step coefficient and binomial
 *                    deviance of every candidate column under the logistic link
 *
 * Conventions shared by both functions
 * ------------------------------------
 * - Every argument is an address, the counts included. Neither function
 *   returns a value: results are delivered by overwriting arrays that the
 *   caller supplies.
 * - Counts (`n`, `p`) are 32-bit signed integers, read once and never written.
 *   A count of 0 or less means "no such items"; it is never an error, and each
 *   function states exactly what it then reads and writes.
 * - Vectors are contiguous arrays of IEEE 754 binary64 values: per-observation
 *   vectors hold n elements, per-column vectors p.
 * - The design matrix `x` has n rows (observations) and p columns (candidates)
 *   stored column after column: the entry of observation j in column i (both
 *   from 0) is x[i*n + j]. Index arithmetic is done in a width that cannot
 *   overflow for any pair of 32-bit counts, so matrices with more than 2^31
 *   entries work.
 * - Sums start at +0.0 and add one term at a time in increasing index order.
 *   Each formula below is evaluated in binary64 in exactly the order written,
 *   so every result that involves no exp or log is bit-identical to the plain
 *   scalar evaluation of that formula, on every CPU.
 * - Non-finite values follow IEEE 754 through every formula. Nothing is
 *   clamped or guarded, and no error is ever reported.
 *
 * Outside the contract (the library checks none of it)
 * ----------------------------------------------------
 * - A null address, or an array shorter than its count requires, where a
 *   function reads or writes. Arrays a function does not read for the given
 *   counts may be null.
 * - Output arrays that overlap each other or an input array: the results are
 *   then unspecified.
 *
 * Ownership, state and threads
 * ----------------------------
 * The caller owns every array before, during and after a call; no pointer is
 * kept once a call returns. The library holds no state: it allocates no
 * memory, starts no threads, takes no locks, reads no files or environment,
 * writes no output and leaves the floating-point environment as it found it.
 * Loading and unloading run no code of the library's own. Both functions are
 * re-entrant: any number of threads may call them at the same time, provided
 * that no array written by one call is read or written by another running
 * call. Two calls with equal inputs give equal outputs, bit for bit, and the
 * functions may be called in any order and any number of times.
 *
 * Linking, or loading by name
 * ---------------------------
 * A program that links the library (-lQuillet, or the CMake target
 * Quillet::Quillet) calls the functions as declared below. A host that loads
 * the image at run time opens it by its soname, libQuillet.so.1, and looks up
 * the names "pre_sum" and "calc_dev_binary"; quillet_pre_sum_fn and
 * quillet_calc_dev_binary_fn are the types of the pointers it gets, exactly
 * those of the declared functions:
 *
 *   void *lib = dlopen("libQuillet.so.1", RTLD_NOW | RTLD_LOCAL);
 *   void *sym = dlsym(lib, "pre_sum");
 *   quillet_pre_sum_fn f;
 *   memcpy(&f, &sym, sizeof f);
 *
 * (ISO C defines no conversion from void * to a function pointer; POSIX
 * guarantees that the two representations agree, so the bytes are copied.)
 * Such a host may include this header for the types alone: declarations of
 * functions it never calls do not make it depend on the library.
 */
#ifndef QUILLET_H
#define QUILLET_H

#include <stdint.h>

/* The library is built with every symbol hidden by default; the two entry
 * points are marked visible so that the image exports them. */
#if defined(__GNUC__)
#define QUILLET_API __attribute__((visibility("default")))
#else
#define QUILLET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * pre_sum - weighted squared sum of every column.
 *
 *   x      in   n*p  design matrix, column after column
 *   n      in   1    number of observations (rows)
 *   p      in   1    number of columns
 *   var_w  in   n    per-observation factor, applied last
 *   w      in   n    per-observation factor, applied second
 *   sums   out  p    one sum per column
 *
 * For each column i = 0..p-1:
 *
 *   sums[i] = sum over j = 0..n-1 of ((v * v) * w[j]) * var_w[j],  v = x[i*n + j]
 *
 * with the square formed first, then multiplied by w[j], then by var_w[j], and
 * the terms added in increasing j to a running sum that starts at +0.0. Note
 * that var_w comes before w in the argument list but is applied after it.
 *
 * p <= 0: returns at once. Nothing is written, and n, x, var_w and w are not
 *         read (they may be null).
 * n <= 0 (with p > 0): sums[0..p-1] are all +0.0; x, var_w and w are not read.
 *
 * Example: n = 2, p = 2, x = {1, 2, 3, 4}, w = {1, 1}, var_w = {1, 1}
 *          gives sums = {5, 25}.
 */
QUILLET_API void pre_sum(const double *x, const int32_t *n, const int32_t *p,
                         const double *var_w, const double *w, double *sums);

/* Pointer to pre_sum, for hosts that look it up by name. */
typedef void (*quillet_pre_sum_fn)(const double *x, const int32_t *n,
                                   const int32_t *p, const double *var_w,
                                   const double *w, double *sums);

/*
 * calc_dev_binary - one-step logistic update and deviance of every column.
 *
 *   x        in   n*p  design matrix, column after column
 *   n        in   1    number of observations
 *   p        in   1    number of columns
 *   y        in   n    response; exactly 1.0 is an event, any other value
 *                      (NaN included) a non-event in the deviance, while the
 *                      residual uses the value itself
 *   mu       in   n    fitted event probability of the current fit (residuals)
 *   eta      in   n    linear predictor of the current fit (deviance)
 *   var_w    in   n    per-observation variance factor (information)
 *   w        in   n    observation weight
 *   resid_w  out  n    weighted residual of each observation
 *   penalty  in   p    added to each column's information before the step
 *   info     out  p    information of each column
 *   coef     out  p    one-step coefficient of each column
 *   dev      out  p    deviance of each column's updated fit
 *
 * mu, eta and var_w are trusted as given: nothing checks that mu is the
 * logistic transform of eta or that var_w is mu*(1 - mu).
 *
 * The results are those of four phases run in this order (v = x[i*n + j],
 * columns i in increasing order, observations j in increasing order, every
 * sum starting at +0.0 and adding one term at a time):
 *
 *   1. info[i]    = sum_j ((v * v) * w[j]) * var_w[j]
 *                   (bit for bit what pre_sum gives for sums[i])
 *   2. resid_w[j] = (y[j] - mu[j]) * w[j]
 *   3. s          = sum_j v * resid_w[j]
 *      coef[i]    = s * (1.0 / (info[i] + penalty[i]))
 *                   (the reciprocal is formed first; s is never divided)
 *   4. dev[i]     = sum_j (log(q) * -2) * w[j], where
 *                   t = -((v * coef[i]) + eta[j])
 *                   m = 1.0 / (exp(t) + 1.0)
 *                   q = m if y[j] == 1.0, else 1.0 - m
 *
 * p <= 0: only phase 2 runs: resid_w[0..n-1] is written, info, coef and dev
 *         are left untouched, and x, var_w, eta and penalty are not read.
 * n <= 0 (with p > 0): resid_w is left untouched and x, y, mu, eta, var_w and
 *         w are not read; info[i] = dev[i] = +0.0 and
 *         coef[i] = +0.0 * (1.0 / (0.0 + penalty[i])): +0.0 for a positive
 *         penalty, -0.0 for a negative one, and NaN for a zero one or one so
 *         small in magnitude (below about 5.6e-309) that its reciprocal
 *         overflows.
 *
 * Exceptional values give their IEEE 754 results: info + penalty = 0 makes
 * coef infinite (NaN when the score sum is 0); exp overflows to +inf once t
 * exceeds about 709.78, making m = 0; log(0) = -inf makes a term +inf for a
 * positive weight, -inf for a negative weight and NaN for a zero weight; a
 * NaN anywhere in a term makes that column's deviance NaN.
 *
 * Every output except dev is the exact binary64 result of its formula (where
 * that result is NaN, which NaN - its sign and payload - is not specified). exp
 * and log are evaluated within 1 ulp of the true value, with IEEE special
 * values exactly as the C library gives them, and dev is the same bits on
 * every CPU. (A build configured with QUILLET_LIBM calls the C library's exp
 * and log instead, so that dev is the exact result of the formula with those
 * functions.)
 *
 * Example: n = 1, p = 1, x = {0}, y = {1}, mu = {0.5}, eta = {0},
 *          var_w = {0.25}, w = {1}, penalty = {1} gives resid_w = {0.5},
 *          info = {0}, coef = {0} and dev = {2 * ln 2} (about 1.386).
 */
QUILLET_API void calc_dev_binary(const double *x, const int32_t *n,
                                 const int32_t *p, const double *y,
                                 const double *mu, const double *eta,
                                 const double *var_w, const double *w,
                                 double *resid_w, const double *penalty,
                                 double *info, double *coef, double *dev);

/* Pointer to calc_dev_binary, for hosts that look it up by name. */
typedef void (*quillet_calc_dev_binary_fn)(const double *x, const int32_t *n,
                                           const int32_t *p, const double *y,
                                           const double *mu, const double *eta,
                                           const double *var_w, const double *w,
                                           double *resid_w,
                                           const double *penalty, double *info,
                                           double *coef, double *dev);

#ifdef __cplusplus
}
#endif

#endif /* QUILLET_H */
