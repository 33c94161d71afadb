// The engine's per-row loops, written once over an 8-lane vector of doubles
// and compiled once per x86-64 level: a kernels_<level>.cpp defines
// QUILLET_ENGINE_LEVEL (the namespace and the name) and includes this file,
// built with that level's -march flags (engine/CMakeLists.txt). See
// kernels.h for what each loop computes and why every level gives the
// same bits.
//
// GCC's generic vectors are lowered by the target each file is compiled
// for: one AVX-512 register, two AVX2 registers, or four SSE2 registers.
// (Per-function target attributes are no substitute: GCC lowers generic
// vector comparisons there as for the baseline, one lane at a time.)
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels.h"

namespace quillet::engine::detail::QUILLET_ENGINE_LEVEL {
namespace {

// Every kernel is flattened: the lane operators, the row-group lambda and
// exp and log inlined into one loop, so that the eight lanes stay in
// registers instead of passing through memory between calls.
#define QUILLET_ENGINE_KERNEL __attribute__((flatten))

// The eight lanes are held in native vectors of the level's width
// (QUILLET_ENGINE_WIDTH bytes: 64, 32 or 16), so that GCC compiles every
// comparison and select to vector instructions: it lowers generic vectors
// wider than the target's registers one lane at a time.
#ifndef QUILLET_ENGINE_WIDTH
#define QUILLET_ENGINE_WIDTH 64
#endif
typedef double N __attribute__((vector_size(QUILLET_ENGINE_WIDTH)));
typedef std::int64_t NI __attribute__((vector_size(QUILLET_ENGINE_WIDTH)));
constexpr std::size_t L = 8;                              // lanes
constexpr std::size_t NL = QUILLET_ENGINE_WIDTH / 8;      // lanes per native vector
constexpr std::size_t P = L / NL;                         // native vectors per 8 lanes

struct V {
  N p[P];
  double operator[](std::size_t l) const { return p[l / NL][l % NL]; }
  void set(std::size_t l, double v) { p[l / NL][l % NL] = v; }
};
struct VI {
  NI p[P];
  std::int64_t operator[](std::size_t l) const { return p[l / NL][l % NL]; }
  void set(std::size_t l, std::int64_t v) { p[l / NL][l % NL] = v; }
};
static_assert(sizeof(V) == 64 && sizeof(VI) == 64, "eight lanes, no padding");

#define QUILLET_LANEWISE(T, R, op)                                              \
  inline R operator op(const T& a, const T& b) {                                \
    R r;                                                                        \
    for (std::size_t j = 0; j < P; ++j) r.p[j] = a.p[j] op b.p[j];              \
    return r;                                                                   \
  }
QUILLET_LANEWISE(V, V, +)
QUILLET_LANEWISE(V, V, -)
QUILLET_LANEWISE(V, V, *)
QUILLET_LANEWISE(V, V, /)
QUILLET_LANEWISE(V, VI, <)
QUILLET_LANEWISE(V, VI, >)
QUILLET_LANEWISE(V, VI, >=)
QUILLET_LANEWISE(V, VI, ==)
QUILLET_LANEWISE(V, VI, !=)
QUILLET_LANEWISE(VI, VI, &)
QUILLET_LANEWISE(VI, VI, |)
QUILLET_LANEWISE(VI, VI, +)
QUILLET_LANEWISE(VI, VI, -)
#undef QUILLET_LANEWISE

inline V operator-(V a) {
  for (std::size_t j = 0; j < P; ++j) a.p[j] = -a.p[j];
  return a;
}
inline VI operator~(VI a) {
  for (std::size_t j = 0; j < P; ++j) a.p[j] = ~a.p[j];
  return a;
}
inline VI operator<<(VI a, int s) {
  for (std::size_t j = 0; j < P; ++j) a.p[j] = a.p[j] << s;
  return a;
}
inline V& operator+=(V& a, const V& b) { return a = a + b; }
inline VI& operator|=(VI& a, const VI& b) { return a = a | b; }

// Every lane d (a broadcast: N{} + d would be an addition, which turns -0
// into +0 and costs an instruction).
inline V splat(double d) {
  V v;
  for (std::size_t j = 0; j < P; ++j) {
#if defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 64
    v.p[j] = (N)_mm512_set1_pd(d);
#elif defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 32
    v.p[j] = (N)_mm256_set1_pd(d);
#elif defined(__x86_64__)
    v.p[j] = (N)_mm_set1_pd(d);
#else
    for (std::size_t l = 0; l < NL; ++l) v.p[j][l] = d;
#endif
  }
  return v;
}
inline VI isplat(std::int64_t d) {
  VI v;
  for (std::size_t j = 0; j < P; ++j) v.p[j] = NI{} + d;
  return v;
}
inline VI bits(const V& a) {
  VI r;
  for (std::size_t j = 0; j < P; ++j) r.p[j] = (NI)a.p[j];
  return r;
}
inline V from_bits(const VI& a) {
  V r;
  for (std::size_t j = 0; j < P; ++j) r.p[j] = (N)a.p[j];
  return r;
}
inline V bits_and(const V& a, const VI& m) { return from_bits(bits(a) & m); }
// a > b ? a : b lane by lane (b where either is NaN): one max instruction.
inline V max_left(const V& a, const V& b) {
  V r;
  for (std::size_t j = 0; j < P; ++j) r.p[j] = a.p[j] > b.p[j] ? a.p[j] : b.p[j];
  return r;
}
inline V select(const VI& m, const V& a, const V& b) {
  return from_bits((bits(a) & m) | (bits(b) & ~m));
}
inline double total(V s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); }

// Rows [i, i + m) of p as a vector, m <= 8; lanes past m hold `pad`.
inline V load(const double* p, std::size_t i, std::size_t m, double pad) {
  V v;
  if (m == L) {
    // Per native vector: a memcpy of the whole 64 bytes went through the
    // stack in 16-byte pieces where the native vectors are narrower.
    for (std::size_t j = 0; j < P; ++j) std::memcpy(&v.p[j], p + i + j * NL, sizeof(N));
  } else {
    v = splat(pad);
    for (std::size_t l = 0; l < m; ++l) v.set(l, p[i + l]);
  }
  return v;
}
inline void store(double* p, std::size_t i, std::size_t m, V v) {
  if (m == L) {
    for (std::size_t j = 0; j < P; ++j) std::memcpy(p + i + j * NL, &v.p[j], sizeof(N));
  } else {
    for (std::size_t l = 0; l < m; ++l) p[i + l] = v[l];
  }
}

// body(i, m) for the groups of eight rows in [a, b), the last one partial.
template <class Body>
inline void groups(std::size_t a, std::size_t b, Body body) {
  std::size_t i = a;
  for (; i + L <= b; i += L) body(i, L);
  if (i < b) body(i, b - i);
}
template <class Body>
inline void groups(std::size_t n, Body body) {
  groups(0, n, body);
}

// Bit l set where lane l of the mask (all ones or all zeros) is set.
inline unsigned lane_bits(const VI& m) {
  unsigned out = 0;
  for (std::size_t j = 0; j < P; ++j) {
#if !defined(__x86_64__)
    unsigned b = 0;
    for (std::size_t l = 0; l < NL; ++l) b |= (m.p[j][l] != 0 ? 1u : 0u) << l;
#elif QUILLET_ENGINE_WIDTH == 64
    const unsigned b = _mm512_movepi64_mask((__m512i)m.p[j]);
#elif QUILLET_ENGINE_WIDTH == 32
    const unsigned b = static_cast<unsigned>(_mm256_movemask_pd((__m256d)m.p[j]));
#else
    const unsigned b = static_cast<unsigned>(_mm_movemask_pd((__m128d)m.p[j]));
#endif
    out |= b << (j * NL);
  }
  return out;
}

// Bit l set where lane l of v is NaN.
inline unsigned nan_bits(const V& v) {
#if defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 64
  return _mm512_cmp_pd_mask((__m512d)v.p[0], (__m512d)v.p[0], _CMP_UNORD_Q);
#else
  return lane_bits(v != v);
#endif
}

// v with the lanes whose bit is set made 0.
inline V zero_lanes(const V& v, unsigned lanes) {
#if defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 64
  V r;
  r.p[0] = (N)_mm512_maskz_mov_pd(static_cast<__mmask8>(~lanes), (__m512d)v.p[0]);
  return r;
#else
  (void)lanes;
  return select(v == v, v, V{});  // the lanes set are exactly the NaN ones
#endif
}

inline VI load_mask(const std::int64_t* p, std::size_t i, std::size_t m) {
  VI v;
  if (m == L) {
    for (std::size_t j = 0; j < P; ++j) std::memcpy(&v.p[j], p + i + j * NL, sizeof(NI));
  } else {
    v = isplat(0);
    for (std::size_t l = 0; l < m; ++l) v.set(l, p[i + l]);
  }
  return v;
}

// The column passes go over a block of columns a chunk of rows at a time:
// every column of the block walks the chunk before the next chunk starts, so
// the model's rows of that chunk (at most six arrays of kChunk doubles,
// 24 KiB) are read from L1 by all of them, instead of each column streaming
// all of the model's arrays from L2 (or beyond) once more. Each column's
// running sums are parked in `lanes` between chunks; the order in which a
// sum takes its rows is unchanged.
constexpr std::size_t kChunk = 512;  // a multiple of L

// Projections are accumulated for up to G model columns per walk over a
// chunk of a column.
constexpr std::size_t G = 4;

// The first pass over rows [a, b) of one column: the sums of its present
// values over the used cases and controls (when First), and for Count model
// columns the projections of x with missing values 0. A used row whose x is
// NaN is a missing value: its row goes to `missing` (rare; the rows are then
// added to the missing rows' projections in the same order afterwards). acc
// holds the column's running sums: cases, controls (when First), then the
// Count projections. AllUsed: every row has w > 0, so the used mask is not
// read.
template <std::size_t Count, bool AllUsed, bool First>
inline void count_rows(const double* x, std::size_t a, std::size_t b, const std::int64_t* used,
                       const std::int64_t* cases, const std::int64_t* controls, const double* bw,
                       std::size_t n, V* acc, std::uint8_t* nan_groups) {
  constexpr std::size_t S = First ? 2 : 0;
  V sums[S + Count];
  for (std::size_t l = 0; l < S + Count; ++l) sums[l] = acc[l];
  groups(a, b, [&](std::size_t i, std::size_t m) {
    // Padding lanes hold 0 and take no part in any sum.
    V v = load(x, i, m, 0.0);
    if (!AllUsed) v = from_bits(bits(v) & load_mask(used, i, m));
    // Without a branch: a group with a missing value is too common for one
    // to be predicted (one in thirteen at 1% missing), and too rare to pay
    // a misprediction for. The NaN lanes of each group are kept as a byte,
    // turned into rows after the pass.
    const unsigned nan = nan_bits(v);
    if (First) nan_groups[i / L] = static_cast<std::uint8_t>(nan);
    v = zero_lanes(v, nan);
    if (First) {
      sums[0] += from_bits(bits(v) & load_mask(cases, i, m));
      sums[1] += from_bits(bits(v) & load_mask(controls, i, m));
    }
    for (std::size_t l = 0; l < Count; ++l) sums[S + l] += load(bw + l * n, i, m, 0.0) * v;
  });
  for (std::size_t l = 0; l < S + Count; ++l) acc[l] = sums[l];
}

template <std::size_t Count, bool AllUsed, bool First>
QUILLET_ENGINE_KERNEL
void count_chunk(const double* x, std::size_t ld, std::size_t count, std::size_t a, std::size_t b,
                 const std::int64_t* used, const std::int64_t* cases, const std::int64_t* controls,
                 const double* bw, std::size_t n, V* acc, std::size_t stride,
                 std::uint8_t* nan_groups, std::size_t groups_stride) {
  for (std::size_t c = 0; c < count; ++c) {
    count_rows<Count, AllUsed, First>(x + c * ld, a, b, used, cases, controls, bw, n,
                                      acc + c * stride, nan_groups + c * groups_stride);
  }
}

template <bool AllUsed>
void count_block_impl(const double* x, std::size_t ld, std::size_t count, std::size_t n,
                      std::size_t k, const std::int64_t* used, const std::int64_t* cases,
                      const std::int64_t* controls, const double* bw, double* lanes, double* sums,
                      std::uint32_t* missing, std::size_t* n_missing, std::uint64_t* flags) {
  const std::size_t stride = 2 + k;  // vectors of running sums per column
  V* acc = reinterpret_cast<V*>(lanes);
  for (std::size_t c = 0; c < count * stride; ++c) acc[c] = V{};
  // The NaN lanes of each group of rows, a byte per group, eight groups to a
  // word (flags: words per column, see kernels.h).
  const std::size_t words = (n + 63) / 64;
  std::uint8_t* nan_groups = reinterpret_cast<std::uint8_t*>(flags);
  for (std::size_t a = 0; a < n; a += kChunk) {
    const std::size_t b = n - a < kChunk ? n : a + kChunk;
    // The sums of the values come with the first group of projections;
    // further groups (more than G model columns) only project.
    for (std::size_t l = 0; l == 0 || l < k; l += G) {
      const std::size_t g = k - l < G ? k - l : G;
      V* at = acc + (l == 0 ? 0 : 2 + l);
      const double* bl = bw + l * n;
#define QUILLET_COUNT(C)                                                                        \
  (l == 0 ? count_chunk<C, AllUsed, true>(x, ld, count, a, b, used, cases, controls, bl, n, at,  \
                                          stride, nan_groups, 8 * words)                        \
          : count_chunk<C, AllUsed, false>(x, ld, count, a, b, used, cases, controls, bl, n, at, \
                                           stride, nan_groups, 8 * words))
      switch (g) {
        case 0: QUILLET_COUNT(0); break;
        case 1: QUILLET_COUNT(1); break;
        case 2: QUILLET_COUNT(2); break;
        case 3: QUILLET_COUNT(3); break;
        default: QUILLET_COUNT(G); break;
      }
#undef QUILLET_COUNT
    }
  }
  for (std::size_t c = 0; c < count * stride; ++c) sums[c] = total(acc[c]);
  for (std::size_t c = 0; c < count; ++c) {
    std::uint8_t* bytes = nan_groups + c * 8 * words;
    // The bytes past the last group are never written: clear them first.
    for (std::size_t g = (n + L - 1) / L; g < 8 * words; ++g) bytes[g] = 0;
    std::uint32_t* rows = missing + c * n;
    std::size_t found = 0;
    for (std::size_t w = 0; w < words; ++w) {
      std::uint64_t word;
      std::memcpy(&word, bytes + 8 * w, 8);
      while (word != 0) {
        const unsigned bit = static_cast<unsigned>(__builtin_ctzll(word));
        rows[found++] = static_cast<std::uint32_t>(64 * w + bit);
        word &= word - 1;
      }
    }
    n_missing[c] = found;
  }
}

void count_block(const double* x, std::size_t ld, std::size_t count, std::size_t n, std::size_t k,
                 const std::int64_t* used, bool all_used, const std::int64_t* cases,
                 const std::int64_t* controls, const double* bw, double* lanes, double* sums,
                 std::uint32_t* missing, std::size_t* n_missing, std::uint64_t* flags) {
  if (all_used) {
    count_block_impl<true>(x, ld, count, n, k, used, cases, controls, bw, lanes, sums, missing,
                           n_missing, flags);
  } else {
    count_block_impl<false>(x, ld, count, n, k, used, cases, controls, bw, lanes, sums, missing,
                            n_missing, flags);
  }
}

// x_f in place: the mean on missing used rows, 0 on unused rows.
QUILLET_ENGINE_KERNEL
void fill(double* x, const double* used, std::size_t n, double mean) {
  const V zero{}, mv = splat(mean);
  groups(n, [&](std::size_t i, std::size_t m) {
    const V f = load(x, i, m, 0.0);
    store(x, i, m, bits_and(select(f == f, f, mv), load(used, i, m, 0.0) != zero));
  });
}

// The second pass over rows [a, b) of the block's columns: x_r = x_f -
// basis proj in place, with the running max |x_r| (NaN left out: the caller
// looks for NaN when t3 or t4 shows one) and the moments t3, t4 in
// acc[3c .. 3c + 2]. K: the model's columns when 1 to G (the projections
// then sit in registers for the whole chunk), else 0 and k says.
template <std::size_t K, bool AllUsed>
QUILLET_ENGINE_KERNEL
void residual_chunk(double* x, std::size_t ld, std::size_t count, std::size_t a, std::size_t b,
                    std::size_t n, std::size_t k, const std::int64_t* used, const double* basis,
                    const double* proj, const double* c3, const double* c4, V* acc) {
  const VI magnitude = isplat(0x7fffffffffffffffLL);
  for (std::size_t c = 0; c < count; ++c) {
    double* col = x + c * ld;
    const double* pc = proj + c * k;
    V pv[K > 0 ? K : 1];
    for (std::size_t l = 0; l < K; ++l) pv[l] = splat(pc[l]);
    V big = acc[3 * c], t3 = acc[3 * c + 1], t4 = acc[3 * c + 2];
    groups(a, b, [&](std::size_t i, std::size_t m) {
      // Padding lanes are 0 in x, the basis, c3 and c4: they add nothing.
      V v = load(col, i, m, 0.0);
      if (K > 0) {
        for (std::size_t l = 0; l < K; ++l) v = v - load(basis + l * n, i, m, 0.0) * pv[l];
      } else {
        for (std::size_t l = 0; l < k; ++l) v = v - load(basis + l * n, i, m, 0.0) * splat(pc[l]);
      }
      if (!AllUsed) v = from_bits(bits(v) & load_mask(used, i, m));
      store(col, i, m, v);
      big = max_left(bits_and(v, magnitude), big);
      const V v2 = v * v;
      t3 += load(c3, i, m, 0.0) * (v2 * v);
      t4 += load(c4, i, m, 0.0) * (v2 * v2);
    });
    acc[3 * c] = big;
    acc[3 * c + 1] = t3;
    acc[3 * c + 2] = t4;
  }
}

template <bool AllUsed>
void residual_chunk_k(double* x, std::size_t ld, std::size_t count, std::size_t a, std::size_t b,
                      std::size_t n, std::size_t k, const std::int64_t* used, const double* basis,
                      const double* proj, const double* c3, const double* c4, V* acc) {
  switch (k) {
#define QUILLET_RESIDUAL(K) \
  residual_chunk<K, AllUsed>(x, ld, count, a, b, n, k, used, basis, proj, c3, c4, acc)
    case 1: QUILLET_RESIDUAL(1); break;
    case 2: QUILLET_RESIDUAL(2); break;
    case 3: QUILLET_RESIDUAL(3); break;
    case 4: QUILLET_RESIDUAL(4); break;
    default: QUILLET_RESIDUAL(0); break;
#undef QUILLET_RESIDUAL
  }
}

void residual_block(double* x, std::size_t ld, std::size_t count, std::size_t n, std::size_t k,
                    const std::int64_t* used, bool all_used, const double* basis,
                    const double* proj, const double* c3, const double* c4, double* lanes,
                    double* stats) {
  V* acc = reinterpret_cast<V*>(lanes);
  for (std::size_t c = 0; c < 3 * count; ++c) acc[c] = V{};
  for (std::size_t a = 0; a < n; a += kChunk) {
    const std::size_t b = n - a < kChunk ? n : a + kChunk;
    if (all_used) {
      residual_chunk_k<true>(x, ld, count, a, b, n, k, used, basis, proj, c3, c4, acc);
    } else {
      residual_chunk_k<false>(x, ld, count, a, b, n, k, used, basis, proj, c3, c4, acc);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    double most = 0.0;
    for (std::size_t l = 0; l < L; ++l) most = acc[3 * c][l] > most ? acc[3 * c][l] : most;
    stats[3 * c] = most;
    stats[3 * c + 1] = total(acc[3 * c + 1]);
    stats[3 * c + 2] = total(acc[3 * c + 2]);
  }
}

// 2^(j/16), j = 0 .. 15, each rounded to nearest.
alignas(64) constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};

// table[j] for the low four bits j of each lane of idx: one two-register
// permute on AVX-512, gathers on AVX2, loads elsewhere (the same values).
inline V lookup16(const double* table, const VI& idx) {
  V r;
#if defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 64
  const __m512d lo = _mm512_load_pd(table), hi = _mm512_load_pd(table + 8);
  r.p[0] = (N)_mm512_permutex2var_pd(lo, (__m512i)idx.p[0], hi);
#elif defined(__x86_64__) && QUILLET_ENGINE_WIDTH == 32
  for (std::size_t j = 0; j < P; ++j) {
    r.p[j] = (N)_mm256_i64gather_pd(table, (__m256i)(idx.p[j] & 15), 8);
  }
#else
  for (std::size_t l = 0; l < L; ++l) r.set(l, table[idx[l] & 15]);
#endif
  return r;
}

// exp(t) for t <= 0 within about 1 ulp; below -708 it gives exp(-708)
// (about 3e-308), which changes nothing the refits compute: 1 + e is 1 and
// log1p(e) is below any deviance's last bit. NaN gives NaN.
//
// exp(t) = 2^(k/16) exp(r) with k = round(16 t / ln 2) and
// |r| <= ln 2 / 32: 2^(k/16) from a sixteen-entry table and the exponent
// bits, exp(r) - 1 by its Taylor polynomial to r^7 (the first term left out
// is below 1.2e-18, far under half an ulp). Against a polynomial over the
// whole [-ln 2 / 2, ln 2 / 2], the table saves six degrees of it.
inline V exp_nonpositive(V t) {
  const V low = splat(-708.0);
  t = select(t < low, low, t);
  // k = round(t 16 / ln 2) through the 1.5 * 2^52 shifter: the sum's low
  // bits hold k in two's complement.
  const V shifter = splat(0x1.8p52);
  const V kd = t * splat(0x1.71547652b82fep+4) + shifter;
  const V k = kd - shifter;
  // ln 2 / 16 split so that k times its first part is exact (|k| < 2^14).
  const V r = (t - k * splat(0x1.62e42fee00000p-5)) - k * splat(0x1.a39ef35793c76p-37);
  const V r2 = r * r;
  const V p23 = splat(1.0 / 2) + r * splat(1.0 / 6);
  const V p45 = splat(1.0 / 24) + r * splat(1.0 / 120);
  const V p67 = splat(1.0 / 720) + r * splat(1.0 / 5040);
  const V p27 = p23 + r2 * (p45 + r2 * p67);
  const V m1 = r + r2 * p27;  // exp(r) - 1
  // 2^(k/16) = 2^(k >> 4) 2^((k & 15)/16): the table entry with (k >> 4)
  // added to its exponent, as (k - (k & 15)) << 48.
  const VI ki = bits(kd) - bits(shifter);
  const V scale = from_bits(bits(lookup16(kExp2Sixteenths, ki)) + ((ki & isplat(~15LL)) << 48));
  return scale + scale * m1;
}

// log(1 + e) for e in [0, 1], within a few ulp: 2 atanh(s) with
// s = e / (2 + e) for e <= sqrt(2) - 1, and ln 2 + 2 atanh(s) with
// s = (e - 1) / (e + 3) (the same for (1 + e) / 2) above, so that
// |s| <= 0.1716 and the series in z = s^2 <= 0.0295 is summed to z^10, whose
// term is below 2^-55 of the first.
inline V log1p_unit(V e) {
  const VI upper = e > splat(0.41421356237309503);
  const V s = (e - bits_and(splat(1.0), upper)) / (e + select(upper, splat(3.0), splat(2.0)));
  const V z = s * s, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  // p = sum_{j=0}^{9} z^j / (2j + 3), by Estrin's scheme.
  auto pair = [&](double j) { return splat(1.0 / (2 * j + 3)) + splat(1.0 / (2 * j + 5)) * z; };
  const V a0 = pair(0) + pair(2) * z2, a1 = pair(4) + pair(6) * z2;
  const V p = (a0 + a1 * z4) + pair(8) * z8;
  const V two_s = splat(2.0) * s;
  return (two_s + two_s * (z * p)) + bits_and(splat(0.69314718055994531), upper);
}

// evaluate for Active columns with a nonzero coefficient (their
// broadcasts held in registers for the whole pass), or any number when
// Active is 0.
template <std::size_t Active>
QUILLET_ENGINE_KERNEL
double evaluate_active(const double* eta0, const double* const* cols, const double* b,
                       std::size_t K, std::size_t n, const double* y, const double* w, double* eta,
                       double* mu, double* nu) {
  const V zero{}, one = splat(1.0);
  V bv[Active > 0 ? Active : 1];
  for (std::size_t l = 0; l < Active; ++l) bv[l] = splat(b[l]);
  V dev{};
  groups(n, [&](std::size_t i, std::size_t m) {
    V t = load(eta0, i, m, 0.0);
    if (Active > 0) {
      for (std::size_t l = 0; l < Active; ++l) t = t + load(cols[l], i, m, 0.0) * bv[l];
    } else {
      for (std::size_t l = 0; l < K; ++l) t = t + load(cols[l], i, m, 0.0) * splat(b[l]);
    }
    if (eta != nullptr) store(eta, i, m, t);
    const VI magnitude = isplat(0x7fffffffffffffffLL);
    const V a = bits_and(t, magnitude);
    const V ei = exp_nonpositive(-a);
    // One division a row: with inv = 1 / (1 + e), mu and 1 - mu are
    // inv and e inv above 0 and the other way round below, each without
    // cancellation.
    const V inv = one / (one + ei);
    const VI above = t >= zero;
    store(mu, i, m, select(above, one, ei) * inv);
    store(nu, i, m, select(above, ei, one) * inv);
    // -log mu = log1p(e) for t >= 0 and |t| + log1p(e) below; likewise
    // -log(1 - mu) with the sides swapped.
    const V yv = load(y, i, m, 0.0), wv = load(w, i, m, 0.0);
    const VI is_one = yv == one;
    const VI against = (is_one & (t < zero)) | (~is_one & (t > zero));
    const V term = log1p_unit(ei) + bits_and(a, against);
    // Padding rows have w = 0 and add nothing.
    dev += bits_and(wv * term, wv > zero);
  });
  return 2 * total(dev);
}

double evaluate(const double* eta0, const double* const* cols, const double* b, std::size_t K,
                std::size_t n, const double* y, const double* w, double* eta, double* mu,
                double* nu) {
  // Terms with a zero coefficient are left out (the first evaluation of a
  // fit, from b = 0, is then eta0 itself).
  constexpr std::size_t kMost = 8;
  const double* active_cols[kMost];
  double active_b[kMost];
  std::size_t active = 0;
  for (std::size_t l = 0; l < K && active <= kMost; ++l) {
    if (b[l] == 0) continue;
    if (active < kMost) {
      active_cols[active] = cols[l];
      active_b[active] = b[l];
    }
    ++active;
  }
  if (active > kMost) return evaluate_active<0>(eta0, cols, b, K, n, y, w, eta, mu, nu);
  switch (active) {
#define QUILLET_EVALUATE(A) \
  return evaluate_active<A>(eta0, active_cols, active_b, A, n, y, w, eta, mu, nu)
    case 0: QUILLET_EVALUATE(0);
    case 1: QUILLET_EVALUATE(1);
    case 2: QUILLET_EVALUATE(2);
    case 3: QUILLET_EVALUATE(3);
    case 4: QUILLET_EVALUATE(4);
    case 5: QUILLET_EVALUATE(5);
    case 6: QUILLET_EVALUATE(6);
    case 7: QUILLET_EVALUATE(7);
    default: QUILLET_EVALUATE(8);
#undef QUILLET_EVALUATE
  }
}

// X' diag(ww) X and X' (r + extra) for K columns in one pass over the rows.
template <std::size_t K>
QUILLET_ENGINE_KERNEL
void information_sums(const double* const* cols, std::size_t n, const double* ww, const double* r,
                      const double* extra, double* hess, double* grad) {
  V h[K * (K + 1) / 2] = {}, g[K] = {};
  groups(n, [&](std::size_t i, std::size_t m) {
    V x[K];
    for (std::size_t a = 0; a < K; ++a) x[a] = load(cols[a], i, m, 0.0);
    const V wv = load(ww, i, m, 0.0);
    V rv = load(r, i, m, 0.0);
    if (extra != nullptr) rv = rv + load(extra, i, m, 0.0);
    std::size_t at = 0;
    for (std::size_t a = 0; a < K; ++a) {
      const V wx = wv * x[a];
      for (std::size_t c = 0; c <= a; ++c) h[at++] += wx * x[c];
      g[a] += rv * x[a];
    }
  });
  std::size_t at = 0;
  for (std::size_t a = 0; a < K; ++a) {
    for (std::size_t c = 0; c <= a; ++c) hess[a * K + c] = hess[c * K + a] = total(h[at++]);
    grad[a] = total(g[a]);
  }
}

// The same sums, one pass per pair, for designs wider than the fused ones.
// Each sum adds the same terms in the same order as above.
QUILLET_ENGINE_KERNEL
void information_pairs(const double* const* cols, std::size_t K, std::size_t n, const double* ww,
                       const double* r, const double* extra, double* hess, double* grad) {
  for (std::size_t a = 0; a < K; ++a) {
    const double* ca = cols[a];
    for (std::size_t c = 0; c <= a; ++c) {
      const double* cc = cols[c];
      V acc{};
      groups(n, [&](std::size_t i, std::size_t m) {
        acc += (load(ww, i, m, 0.0) * load(ca, i, m, 0.0)) * load(cc, i, m, 0.0);
      });
      hess[a * K + c] = hess[c * K + a] = total(acc);
    }
    V g{};
    groups(n, [&](std::size_t i, std::size_t m) {
      V rv = load(r, i, m, 0.0);
      if (extra != nullptr) rv = rv + load(extra, i, m, 0.0);
      g += rv * load(ca, i, m, 0.0);
    });
    grad[a] = total(g);
  }
}

void information(const double* const* cols, std::size_t K, std::size_t n, const double* y,
                 const double* w, const double* mu, const double* nu, const double* extra,
                 double* ww, double* r, double* hess, double* grad) {
  const V zero{}, one = splat(1.0);
  groups(n, [&](std::size_t i, std::size_t m) {
    const V muv = load(mu, i, m, 0.0), nuv = load(nu, i, m, 0.0);
    const V wv = bits_and(load(w, i, m, 0.0), load(w, i, m, 0.0) > zero);
    store(ww, i, m, wv * (muv * nuv));
    const V yv = load(y, i, m, 0.0);
    store(r, i, m, wv * select(yv == one, nuv, -muv));
  });
  switch (K) {
    case 1: information_sums<1>(cols, n, ww, r, extra, hess, grad); break;
    case 2: information_sums<2>(cols, n, ww, r, extra, hess, grad); break;
    case 3: information_sums<3>(cols, n, ww, r, extra, hess, grad); break;
    case 4: information_sums<4>(cols, n, ww, r, extra, hess, grad); break;
    case 5: information_sums<5>(cols, n, ww, r, extra, hess, grad); break;
    default: information_pairs(cols, K, n, ww, r, extra, hess, grad); break;
  }
}

}  // namespace

extern const Kernels table;
const Kernels table = {QUILLET_ENGINE_LEVEL_NAME, count_block, fill, residual_block, evaluate,
                       information};

}  // namespace quillet::engine::detail::QUILLET_ENGINE_LEVEL
