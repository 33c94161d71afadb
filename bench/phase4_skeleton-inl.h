// The loop of the deviance phase, shared by the peers in phase4.h so that they
// differ only in the Policy that computes the terms of kVecs vectors:
//
//   template <std::size_t kVecs>
//   static void Terms(const V* t, const V* a, const V* w, unsigned valid,
//                     V* term);
//
// sets term[k] = (log(|a[k] - m|) * -2) * w[k] element by element, with
// m = 1 / (exp(t[k]) + 1) and a = 0 for an event, 1 otherwise; lanes outside
// `valid` are never summed.
//
// The layout is the kernels': groups of kLanes adjacent columns; each
// column's terms are formed with lanes along its rows, six row blocks at a
// time, and every block of terms is transposed in registers and added to the
// group's sums in row order, so that each column's sum walks its rows in
// increasing order.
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

// As in the kernels: six row blocks in flight, and in the last row block the
// columns four at a time, then the rest together.
constexpr std::size_t kInFlight = 6;
constexpr std::size_t kColsInFlight = 4;
static_assert(kLanes >= kColsInFlight, "the skeleton assumes at least four lanes");

// The terms of columns [c0, c0 + kCols) of a group over one block of `rows`
// rows starting at row j.
template <class Policy, std::size_t kCols>
inline void ColumnTerms(const double* x, std::size_t n, const double* neg_coef, std::size_t c0,
                        std::size_t j, std::size_t rows, V eta, V a, V w, unsigned valid,
                        V* term) {
  const D d;
  V t[kCols], av[kCols], wv[kCols];
  for (std::size_t c = 0; c < kCols; ++c) {
    const double* src = x + (c0 + c) * n + j;
    const V v = rows == kLanes ? hn::LoadU(d, src) : hn::MaskedLoad(hn::FirstN(d, rows), d, src);
    t[c] = hn::Sub(hn::Mul(v, hn::Set(d, neg_coef[c0 + c])), eta);
    av[c] = a;
    wv[c] = w;
  }
  Policy::template Terms<kCols>(t, av, wv, valid, term + c0);
}

template <class Policy>
void DeviancePhase(const double* x, std::size_t n, std::size_t p, const double* coef,
                   const double* y, const double* eta, const double* w, double* dev) {
  const D d;
  const V one = hn::Set(d, 1.0);
  constexpr unsigned kAll = (1u << kLanes) - 1u;
  for (std::size_t col = 0; col < p; col += kLanes) {
    const std::size_t cols = p - col < kLanes ? p - col : kLanes;
    // -coef as 0 - coef, as the kernels form it.
    double neg_coef[kLanes];
    for (std::size_t c = 0; c < cols; ++c) neg_coef[c] = 0.0 - coef[col + c];
    const double* gx = x + col * n;
    V sum = hn::Zero(d);
    std::size_t j = 0;
    for (; j + kInFlight * kLanes <= n; j += kInFlight * kLanes) {
      V eta_v[kInFlight], a[kInFlight], w_v[kInFlight];
      for (std::size_t b = 0; b < kInFlight; ++b) {
        eta_v[b] = hn::LoadU(d, eta + j + b * kLanes);
        a[b] = hn::IfThenZeroElse(hn::Eq(hn::LoadU(d, y + j + b * kLanes), one), one);
        w_v[b] = hn::LoadU(d, w + j + b * kLanes);
      }
      V term[kInFlight][kLanes];
      for (std::size_t c = 0; c < kLanes; ++c) {
        V column_terms[kInFlight];
        if (c >= cols) {
          for (V& v : column_terms) v = hn::Zero(d);
        } else {
          V t[kInFlight];
          for (std::size_t b = 0; b < kInFlight; ++b) {
            const V v = hn::LoadU(d, gx + c * n + j + b * kLanes);
            t[b] = hn::Sub(hn::Mul(v, hn::Set(d, neg_coef[c])), eta_v[b]);
          }
          Policy::template Terms<kInFlight>(t, a, w_v, kAll, column_terms);
        }
        for (std::size_t b = 0; b < kInFlight; ++b) term[b][c] = column_terms[b];
      }
      for (std::size_t b = 0; b < kInFlight; ++b) {
        Transpose(term[b]);
        for (std::size_t r = 0; r < kLanes; ++r) sum = hn::Add(sum, term[b][r]);
      }
    }
    for (; j < n; j += kLanes) {
      const std::size_t rows = n - j < kLanes ? n - j : kLanes;
      const auto first = hn::FirstN(d, rows);
      const V eta_v = hn::MaskedLoad(first, d, eta + j);
      const V a = hn::IfThenZeroElse(hn::Eq(hn::MaskedLoad(first, d, y + j), one), one);
      const V w_v = hn::MaskedLoad(first, d, w + j);
      const unsigned valid = (1u << rows) - 1u;
      V term[kLanes];
      std::size_t c = 0;
      for (; c + kColsInFlight <= cols; c += kColsInFlight) {
        ColumnTerms<Policy, kColsInFlight>(gx, n, neg_coef, c, j, rows, eta_v, a, w_v, valid,
                                           term);
      }
      switch (cols - c) {
        case 3:
          ColumnTerms<Policy, 3>(gx, n, neg_coef, c, j, rows, eta_v, a, w_v, valid, term);
          break;
        case 2:
          ColumnTerms<Policy, 2>(gx, n, neg_coef, c, j, rows, eta_v, a, w_v, valid, term);
          break;
        case 1:
          ColumnTerms<Policy, 1>(gx, n, neg_coef, c, j, rows, eta_v, a, w_v, valid, term);
          break;
        default:
          break;
      }
      for (c = cols; c < kLanes; ++c) term[c] = hn::Zero(d);
      Transpose(term);
      for (std::size_t r = 0; r < rows; ++r) sum = hn::Add(sum, term[r]);
    }
    hn::BlendedStore(sum, hn::FirstN(d, cols), d, dev + col);
  }
}
