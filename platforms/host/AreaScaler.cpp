// Separable area averaging in 8.8 fixed point: per target row a vertical pass over the whole
// source width, then a horizontal pass over that row. Both run on 16-byte vectors (SSE2 is part
// of every x86-64) or, where the processor has it, on 32-byte AVX2 vectors; other machines take
// the same steps one value at a time. Sums stay within 16 bits: the weights of a target
// position add up to 256, so a sum is at most 255 * 256 + 128.
#include "platforms/host/AreaScaler.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANTRELL_X86_VECTORS 1
#endif

namespace Host {
namespace {

constexpr uint32_t kOne = 256;  // the sum of one target position's weights

void VerticalScalar(int taps, const uint8_t* const* rows, const uint16_t* weight, int from,
                    int bytes, uint8_t* out) {
  for (int k = from; k < bytes; ++k) {
    uint32_t sum = kOne / 2;
    for (int t = 0; t < taps; ++t) sum += static_cast<uint32_t>(weight[t]) * rows[t][k];
    out[k] = static_cast<uint8_t>(sum >> 8);
  }
}

// One target pixel from `pairs` pairs of neighbouring source pixels starting at `pixel`.
inline void PixelScalar(const uint8_t* pixel, const uint16_t* weight, int pairs, uint8_t* out) {
  uint32_t sum[3] = {kOne / 2, kOne / 2, kOne / 2};
  for (int p = 0; p < pairs; ++p, pixel += 8, weight += 8) {
    for (int c = 0; c < 3; ++c) sum[c] += weight[c] * pixel[c] + weight[4 + c] * pixel[4 + c];
  }
  for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(sum[c] >> 8);
}

#if VANTRELL_X86_VECTORS
// Rows of `bytes` bytes: out = (sum of weight[t] * rows[t] + 128) / 256, with T taps known at
// compile time so the weights stay in registers. Returns how many bytes it did.
template <int T>
int VerticalSse2(const uint8_t* const* rows, const uint16_t* weight, int bytes, uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(static_cast<short>(kOne / 2));
  __m128i w[T];
  for (int t = 0; t < T; ++t) w[t] = _mm_set1_epi16(static_cast<short>(weight[t]));
  int k = 0;
  for (; k + 16 <= bytes; k += 16) {
    __m128i lo = half;
    __m128i hi = half;
    for (int t = 0; t < T; ++t) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + k));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), w[t]));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), w[t]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  return k;
}

template <int T>
__attribute__((target("avx2"))) int VerticalAvx2(const uint8_t* const* rows,
                                                 const uint16_t* weight, int bytes, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i half = _mm256_set1_epi16(static_cast<short>(kOne / 2));
  __m256i w[T];
  for (int t = 0; t < T; ++t) w[t] = _mm256_set1_epi16(static_cast<short>(weight[t]));
  int k = 0;
  for (; k + 32 <= bytes; k += 32) {
    __m256i lo = half;
    __m256i hi = half;
    for (int t = 0; t < T; ++t) {
      const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + k));
      // Unpacking and packing both work within 16-byte lanes, so the byte order survives.
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(_mm256_unpacklo_epi8(px, zero), w[t]));
      hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(_mm256_unpackhi_epi8(px, zero), w[t]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)));
  }
  return k;
}

// One target pixel as BGRX: each pair's 8 bytes widened to 16 bits, multiplied by its
// weights, and the two pixels' halves added.
inline uint32_t PixelSse2(const uint8_t* pixel, const uint16_t* weight, int pairs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = _mm_set1_epi16(static_cast<short>(kOne / 2));
  for (int p = 0; p < pairs; ++p, pixel += 8, weight += 8) {
    const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel)), zero);
    const __m128i products = _mm_mullo_epi16(px, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight)));
    sum = _mm_add_epi16(sum, _mm_add_epi16(products, _mm_srli_si128(products, 8)));
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_srli_epi16(sum, 8), zero)));
}

// Target pixels [0, width - 1) four bytes at a time (the fourth is overwritten by the next
// pixel); the caller writes the last one with three. Returns how many it did.
int HorizontalSse2(const uint8_t* row, const int32_t* first, const uint16_t* weight, int pairs,
                   int width, uint8_t* out) {
  int x = 0;
  for (; x + 1 < width; ++x) {
    const uint32_t bgrx = PixelSse2(row + first[x], weight + static_cast<size_t>(x) * pairs * 8, pairs);
    std::memcpy(out + 3 * x, &bgrx, 4);
  }
  return x;
}

// Two target pixels at once for the usual case of one pair (up to two taps).
__attribute__((target("avx2"))) int HorizontalOnePairAvx2(const uint8_t* row, const int32_t* first,
                                                          const uint16_t* weight, int width,
                                                          uint8_t* out) {
  const __m256i half = _mm256_set1_epi16(static_cast<short>(kOne / 2));
  int x = 0;
  for (; x + 2 < width; x += 2) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + first[x]));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + first[x + 1]));
    const __m256i px = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
    const __m256i products =
        _mm256_mullo_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + 8 * x)));
    // Per 16-byte lane: the first pixel's channels plus the second's.
    __m256i sum = _mm256_add_epi16(_mm256_add_epi16(products, _mm256_srli_si256(products, 8)), half);
    sum = _mm256_srli_epi16(sum, 8);
    const __m128i packed = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const uint32_t left = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
    const uint32_t right = static_cast<uint32_t>(_mm_extract_epi32(packed, 2));
    std::memcpy(out + 3 * x, &left, 4);
    std::memcpy(out + 3 * x + 3, &right, 4);
  }
  return x;
}
#endif

bool HasAvx2() {
#if VANTRELL_X86_VECTORS
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

AreaScaler::Axis AreaScaler::MakeAxis(int source, int target) {
  // Target position i covers source [i*source/target, (i+1)*source/target); in units of
  // 1/target of a source pixel the edges are whole numbers, so the coverage is exact.
  struct Cover {
    int32_t index;
    int64_t overlap;
  };
  std::vector<std::vector<Cover>> covers(static_cast<size_t>(target));
  Axis axis;
  for (int i = 0; i < target; ++i) {
    const int64_t lo = static_cast<int64_t>(i) * source;
    const int64_t hi = lo + source;
    for (int64_t j = lo / target; j * target < hi; ++j) {
      const int64_t overlap = std::min(hi, (j + 1) * target) - std::max(lo, j * target);
      if (overlap > 0) covers[static_cast<size_t>(i)].push_back({static_cast<int32_t>(j), overlap});
    }
    axis.taps = std::max(axis.taps, static_cast<int>(covers[static_cast<size_t>(i)].size()));
  }

  axis.index.assign(static_cast<size_t>(target) * axis.taps, 0);
  axis.weight.assign(static_cast<size_t>(target) * axis.taps, 0);
  for (int i = 0; i < target; ++i) {
    const auto& cover = covers[static_cast<size_t>(i)];
    // Largest-remainder rounding, so that the weights sum to exactly kOne and a plain
    // colour stays exactly that colour.
    std::vector<uint32_t> weight(cover.size());
    std::vector<int64_t> remainder(cover.size());
    uint32_t given = 0;
    for (size_t t = 0; t < cover.size(); ++t) {
      weight[t] = static_cast<uint32_t>(cover[t].overlap * kOne / source);
      remainder[t] = cover[t].overlap * kOne % source;
      given += weight[t];
    }
    std::vector<size_t> order(cover.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return remainder[a] > remainder[b]; });
    for (size_t k = 0; given < kOne; ++k, ++given) ++weight[order[k % order.size()]];

    const size_t base = static_cast<size_t>(i) * axis.taps;
    for (int t = 0; t < axis.taps; ++t) {
      const bool real = t < static_cast<int>(cover.size());
      axis.index[base + t] = real ? cover[t].index : cover.back().index;  // padding: weight 0
      axis.weight[base + t] = real ? static_cast<uint16_t>(weight[t]) : 0;
    }
  }
  return axis;
}

AreaScaler::AreaScaler(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                       bool allowAvx2)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight) {
  if (sourceWidth < 1 || sourceHeight < 1 || targetWidth < 1 || targetHeight < 1) {
    throw std::invalid_argument("AreaScaler needs sizes of at least 1x1");
  }
  columns_ = MakeAxis(sourceWidth, targetWidth);
  rows_ = MakeAxis(sourceHeight, targetHeight);
  pairs_ = (columns_.taps + 1) / 2;
  row_.assign(static_cast<size_t>(sourceWidth) * 4 + 32, 0);
  avx2_ = allowAvx2 && HasAvx2();

  firstOffset_.resize(static_cast<size_t>(targetWidth));
  pairWeight_.assign(static_cast<size_t>(targetWidth) * pairs_ * 8, 0);
  for (int x = 0; x < targetWidth; ++x) {
    const size_t taps = static_cast<size_t>(x) * columns_.taps;
    firstOffset_[static_cast<size_t>(x)] = 4 * columns_.index[taps];
    for (int t = 0; t < columns_.taps; ++t) {
      // Padding taps repeat the last source pixel with weight 0; the pairs read the
      // neighbours instead, which the zero weight makes harmless as well.
      uint16_t* w = &pairWeight_[(static_cast<size_t>(x) * pairs_ + t / 2) * 8 + 4 * (t % 2)];
      std::fill(w, w + 4, columns_.weight[taps + t]);
    }
  }
}

void AreaScaler::VerticalPass(const uint8_t* source, int sourcePitch, int y) {
  const int taps = rows_.taps;
  const int bytes = sourceWidth_ * 4;
  const uint16_t* weight = rows_.weight.data() + static_cast<size_t>(y) * taps;
  const int32_t* index = rows_.index.data() + static_cast<size_t>(y) * taps;
  const uint8_t* few[4];
  std::vector<const uint8_t*> many;
  const uint8_t** rows = few;
  if (taps > 4) {
    many.resize(static_cast<size_t>(taps));
    rows = many.data();
  }
  for (int t = 0; t < taps; ++t) rows[t] = source + static_cast<ptrdiff_t>(index[t]) * sourcePitch;

  int done = 0;
#if VANTRELL_X86_VECTORS
  uint8_t* out = row_.data();
  if (avx2_) {
    switch (taps) {
      case 1: done = VerticalAvx2<1>(rows, weight, bytes, out); break;
      case 2: done = VerticalAvx2<2>(rows, weight, bytes, out); break;
      case 3: done = VerticalAvx2<3>(rows, weight, bytes, out); break;
      case 4: done = VerticalAvx2<4>(rows, weight, bytes, out); break;
      default: break;
    }
  } else {
    switch (taps) {
      case 1: done = VerticalSse2<1>(rows, weight, bytes, out); break;
      case 2: done = VerticalSse2<2>(rows, weight, bytes, out); break;
      case 3: done = VerticalSse2<3>(rows, weight, bytes, out); break;
      case 4: done = VerticalSse2<4>(rows, weight, bytes, out); break;
      default: break;
    }
  }
#endif
  VerticalScalar(taps, rows, weight, done, bytes, row_.data());
}

void AreaScaler::HorizontalPass(uint8_t* out) const {
  const uint8_t* row = row_.data();
  const int32_t* first = firstOffset_.data();
  const uint16_t* weight = pairWeight_.data();
  int done = 0;
#if VANTRELL_X86_VECTORS
  if (avx2_ && pairs_ == 1) done = HorizontalOnePairAvx2(row, first, weight, targetWidth_, out);
  if (done + 1 < targetWidth_) {
    done += HorizontalSse2(row, first + done, weight + static_cast<size_t>(done) * pairs_ * 8,
                           pairs_, targetWidth_ - done, out + 3 * done);
  }
#endif
  for (int x = done; x < targetWidth_; ++x) {
    PixelScalar(row + first[x], weight + static_cast<size_t>(x) * pairs_ * 8, pairs_, out + 3 * x);
  }
}

void AreaScaler::Scale(const uint8_t* source, int sourcePitch, uint8_t* target, int targetPitch,
                       bool bottomUp) {
  for (int y = 0; y < targetHeight_; ++y) {
    VerticalPass(source, sourcePitch, y);
    HorizontalPass(target + static_cast<ptrdiff_t>(bottomUp ? targetHeight_ - 1 - y : y) * targetPitch);
  }
}

}  // namespace Host
