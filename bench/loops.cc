/*
 * Thin forwarders to the scalar loops in quillet_ref: they hold no state, return nothing and let
 * those loops work directly on the caller's buffers.
 */
#include "loops.h"

#include <cstddef>
#include <cstdint>

#include "deviance.h"
#include "reference.h"

namespace quillet_bench {

__attribute__((noinline)) void LoopPreSum(const double* x, const std::int32_t* n,
                                          const std::int32_t* p, const double* var_w,
                                          const double* w, double* sums) {
  quillet_ref::PreSum(x, n, p, var_w, w, sums);
}

__attribute__((noinline)) void LoopCalcDevBinary(const double* x, const std::int32_t* n,
                                                 const std::int32_t* p, const double* y,
                                                 const double* mu, const double* eta,
                                                 const double* var_w, const double* w,
                                                 double* resid_w, const double* penalty,
                                                 double* info, double* coef, double* dev) {
  quillet_ref::CalcDevBinary(x, n, p, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev);
}

__attribute__((noinline)) void DevianceLoop(const double* x, std::size_t n, std::size_t p,
                                            const double* coef, const double* y,
                                            const double* eta, const double* w, double* dev) {
  // Here coef moves from fourth place to just before dev. The inputs y, eta, w and coef share one
  // pointer type, so the compiler would accept a wrong order silently. The two sizes are passed by
  // value as signed 64-bit integers, whereas the wrappers above pass pointers to 32-bit ones.
  quillet_ref::Deviance(x, static_cast<std::int64_t>(n), static_cast<std::int64_t>(p), y, eta, w,
                        coef, dev);
}

}  // namespace quillet_bench
