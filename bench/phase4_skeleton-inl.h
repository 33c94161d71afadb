// The loop of the deviance phase, shared by the peers in phase4.h so that they
// differ only in the Policy that adds one block's terms to the running sums:
//
//   static void AddBlock(const V* blk, std::size_t rows, V neg_coef,
//                        unsigned valid, const double* y, const double* eta,
//                        const double* w, V* dev);
//
// adds (log(q) * -2) * w[r] for rows r = 0 .. rows-1 in order, with
// t = blk[r] * neg_coef - eta[r], m = 1 / (exp(t) + 1) and q = m for y[r] == 1,
// else 1 - m; `valid` marks the lanes that hold real columns.
//
// The layout is the kernels': lane c holds column c of a group of kLanes
// adjacent columns, a block of kLanes rows is read with one contiguous load
// per column and transposed in registers, and each column's sum walks its rows
// in increasing order.
//
// Include inside namespace quillet_bench::HWY_NAMESPACE of a translation unit
// compiled for one static Highway target, after <hwy/highway.h>.

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
constexpr std::size_t kLanes = HWY_LANES(double);

#if HWY_TARGET == HWY_AVX3
// 8x8 in three rounds: pairs within 128-bit blocks, then 128-bit blocks.
inline void Transpose(V* m) {
  __m512d a[8], b[8];
  for (int k = 0; k < 4; ++k) {
    a[2 * k] = _mm512_unpacklo_pd(m[2 * k].raw, m[2 * k + 1].raw);
    a[2 * k + 1] = _mm512_unpackhi_pd(m[2 * k].raw, m[2 * k + 1].raw);
  }
  // b[4h + 0..3]: elements {0,4}, {2,6}, {1,5}, {3,7} of rows 4h .. 4h+3.
  for (int h = 0; h < 2; ++h) {
    const __m512d* s = a + 4 * h;
    b[4 * h + 0] = _mm512_shuffle_f64x2(s[0], s[2], _MM_SHUFFLE(2, 0, 2, 0));
    b[4 * h + 1] = _mm512_shuffle_f64x2(s[0], s[2], _MM_SHUFFLE(3, 1, 3, 1));
    b[4 * h + 2] = _mm512_shuffle_f64x2(s[1], s[3], _MM_SHUFFLE(2, 0, 2, 0));
    b[4 * h + 3] = _mm512_shuffle_f64x2(s[1], s[3], _MM_SHUFFLE(3, 1, 3, 1));
  }
  static constexpr int kFirst[4] = {0, 2, 1, 3};
  for (int k = 0; k < 4; ++k) {
    m[kFirst[k]].raw = _mm512_shuffle_f64x2(b[k], b[k + 4], _MM_SHUFFLE(2, 0, 2, 0));
    m[kFirst[k] + 4].raw = _mm512_shuffle_f64x2(b[k], b[k + 4], _MM_SHUFFLE(3, 1, 3, 1));
  }
}
#elif HWY_TARGET == HWY_AVX2
inline void Transpose(V* m) {
  const __m256d a0 = _mm256_unpacklo_pd(m[0].raw, m[1].raw);
  const __m256d a1 = _mm256_unpackhi_pd(m[0].raw, m[1].raw);
  const __m256d a2 = _mm256_unpacklo_pd(m[2].raw, m[3].raw);
  const __m256d a3 = _mm256_unpackhi_pd(m[2].raw, m[3].raw);
  m[0].raw = _mm256_permute2f128_pd(a0, a2, 0x20);
  m[1].raw = _mm256_permute2f128_pd(a1, a3, 0x20);
  m[2].raw = _mm256_permute2f128_pd(a0, a2, 0x31);
  m[3].raw = _mm256_permute2f128_pd(a1, a3, 0x31);
}
#else
#error "the deviance skeleton has transposes for HWY_AVX3 and HWY_AVX2 only"
#endif

// Rows [j, j + rows) of columns [col, col + cols), transposed; lanes past
// `cols` hold 0.
template <bool kFullRows>
inline void LoadBlock(const double* x, std::size_t n, std::size_t col, std::size_t cols,
                      std::size_t j, std::size_t rows, V* blk) {
  const D d;
  for (std::size_t c = 0; c < kLanes; ++c) {
    const double* src = x + (col + c) * n + j;
    if (c >= cols) {
      blk[c] = hn::Zero(d);
    } else if (kFullRows) {
      blk[c] = hn::LoadU(d, src);
    } else {
      blk[c] = hn::MaskedLoad(hn::FirstN(d, rows), d, src);
    }
  }
  Transpose(blk);
}

template <class Policy>
void DeviancePhase(const double* x, std::size_t n, std::size_t p, const double* coef,
                   const double* y, const double* eta, const double* w, double* dev) {
  const D d;
  for (std::size_t col = 0; col < p; col += kLanes) {
    const std::size_t cols = p - col < kLanes ? p - col : kLanes;
    const auto in_group = hn::FirstN(d, cols);
    const unsigned valid = (1u << cols) - 1u;
    const V neg_coef = hn::Sub(hn::Zero(d), hn::MaskedLoad(in_group, d, coef + col));
    V sum = hn::Zero(d);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
      V blk[kLanes];
      LoadBlock<true>(x, n, col, cols, j, kLanes, blk);
      Policy::AddBlock(blk, kLanes, neg_coef, valid, y + j, eta + j, w + j, &sum);
    }
    if (j < n) {
      V blk[kLanes];
      LoadBlock<false>(x, n, col, cols, j, n - j, blk);
      Policy::AddBlock(blk, n - j, neg_coef, valid, y + j, eta + j, w + j, &sum);
    }
    hn::BlendedStore(sum, in_group, d, dev + col);
  }
}
