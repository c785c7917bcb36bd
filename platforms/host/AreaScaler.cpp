// Separable area averaging in 8.8 fixed point: per target row a vertical pass over the whole
// source width (plain 16-byte vector arithmetic), then a horizontal pass that multiplies and
// adds two source pixels' four channels at once. SSE2 is part of every x86-64; other machines
// take the same steps one value at a time.
#include "platforms/host/AreaScaler.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Host {
namespace {

constexpr uint32_t kOne = 256;  // the sum of one target position's weights

#if defined(__SSE2__)
// Rows of `bytes` bytes: out = (sum of weight[t] * rows[t] + 128) / 256, T taps known at
// compile time so the weights stay in registers.
template <int T>
void VerticalTaps(const uint8_t* const* rows, const uint16_t* weight, int bytes, uint8_t* out,
                  int& done) {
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
      // At most 255 * 256 per product and 256 * 255 + 128 per sum: 16 bits suffice.
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(px, zero), w[t]));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(px, zero), w[t]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  done = k;
}
#endif

void VerticalAnyTaps(int taps, const uint8_t* const* rows, const uint16_t* weight, int from,
                     int bytes, uint8_t* out) {
  for (int k = from; k < bytes; ++k) {
    uint32_t sum = kOne / 2;
    for (int t = 0; t < taps; ++t) sum += static_cast<uint32_t>(weight[t]) * rows[t][k];
    out[k] = static_cast<uint8_t>(sum >> 8);
  }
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

AreaScaler::AreaScaler(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      targetWidth_(targetWidth),
      targetHeight_(targetHeight) {
  if (sourceWidth < 1 || sourceHeight < 1 || targetWidth < 1 || targetHeight < 1) {
    throw std::invalid_argument("AreaScaler needs sizes of at least 1x1");
  }
  columns_ = MakeAxis(sourceWidth, targetWidth);
  rows_ = MakeAxis(sourceHeight, targetHeight);
  row_.resize(static_cast<size_t>(sourceWidth) * 4);

  pairs_ = (columns_.taps + 1) / 2;
  pairOffset_.assign(static_cast<size_t>(targetWidth) * pairs_ * 2, 0);
  pairWeight_.assign(static_cast<size_t>(targetWidth) * pairs_ * 8, 0);
  for (int x = 0; x < targetWidth; ++x) {
    for (int p = 0; p < pairs_; ++p) {
      for (int half = 0; half < 2; ++half) {
        const int t = 2 * p + half;
        const bool real = t < columns_.taps;
        const size_t tap = static_cast<size_t>(x) * columns_.taps + (real ? t : 0);
        const size_t pair = static_cast<size_t>(x) * pairs_ + p;
        pairOffset_[pair * 2 + half] = 4 * columns_.index[tap];
        for (int c = 0; c < 4; ++c) {
          pairWeight_[pair * 8 + 2 * c + half] = real ? static_cast<int16_t>(columns_.weight[tap]) : 0;
        }
      }
    }
  }
}

void AreaScaler::VerticalPass(const uint8_t* source, int sourcePitch, int y) {
  const int taps = rows_.taps;
  const int bytes = sourceWidth_ * 4;
  const uint16_t* weight = rows_.weight.data() + static_cast<size_t>(y) * taps;
  const int32_t* index = rows_.index.data() + static_cast<size_t>(y) * taps;
  const uint8_t* small[4];
  std::vector<const uint8_t*> large;
  const uint8_t** rows = small;
  if (taps > 4) {
    large.resize(static_cast<size_t>(taps));
    rows = large.data();
  }
  for (int t = 0; t < taps; ++t) rows[t] = source + static_cast<ptrdiff_t>(index[t]) * sourcePitch;

  int done = 0;
#if defined(__SSE2__)
  switch (taps) {
    case 1: VerticalTaps<1>(rows, weight, bytes, row_.data(), done); break;
    case 2: VerticalTaps<2>(rows, weight, bytes, row_.data(), done); break;
    case 3: VerticalTaps<3>(rows, weight, bytes, row_.data(), done); break;
    case 4: VerticalTaps<4>(rows, weight, bytes, row_.data(), done); break;
    default: break;
  }
#endif
  VerticalAnyTaps(taps, rows, weight, done, bytes, row_.data());
}

#if defined(__SSE2__)
namespace {

// The four channel sums of one target pixel from `pairs` pairs of source pixels, as BGRX.
template <int P>
inline uint32_t PixelFromPairs(const uint8_t* row, const int32_t* offset, const int16_t* weight,
                               int pairs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = _mm_set1_epi32(static_cast<int>(kOne / 2));
  const int n = P > 0 ? P : pairs;
  for (int p = 0; p < n; ++p, offset += 2, weight += 8) {
    int32_t a;
    int32_t b;
    std::memcpy(&a, row + offset[0], 4);
    std::memcpy(&b, row + offset[1], 4);
    // Blue of both pixels side by side, then green, red and the unused byte: one
    // multiply-add gives the pair's four weighted channel sums.
    const __m128i ab =
        _mm_unpacklo_epi8(_mm_unpacklo_epi8(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)), zero);
    sum = _mm_add_epi32(
        sum, _mm_madd_epi16(ab, _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight))));
  }
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(_mm_srli_epi32(sum, 8), zero), zero);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
}

template <int P>
void HorizontalPairs(const uint8_t* row, const int32_t* offset, const int16_t* weight, int pairs,
                     int width, uint8_t* out) {
  const int step = P > 0 ? P : pairs;
  // Four bytes a pixel; the fourth is overwritten by the next one. The last pixel writes
  // three, so nothing past the row's pixels changes.
  for (int x = 0; x + 1 < width; ++x, offset += 2 * step, weight += 8 * step) {
    const uint32_t bgrx = PixelFromPairs<P>(row, offset, weight, pairs);
    std::memcpy(out + 3 * x, &bgrx, 4);
  }
  const uint32_t last = PixelFromPairs<P>(row, offset, weight, pairs);
  std::memcpy(out + 3 * (width - 1), &last, 3);
}

}  // namespace
#endif

void AreaScaler::HorizontalPass(uint8_t* out) const {
  const uint8_t* row = row_.data();
  const int32_t* offset = pairOffset_.data();
  const int16_t* weight = pairWeight_.data();
#if defined(__SSE2__)
  switch (pairs_) {
    case 1: HorizontalPairs<1>(row, offset, weight, pairs_, targetWidth_, out); break;
    case 2: HorizontalPairs<2>(row, offset, weight, pairs_, targetWidth_, out); break;
    default: HorizontalPairs<0>(row, offset, weight, pairs_, targetWidth_, out); break;
  }
#else
  for (int x = 0; x < targetWidth_; ++x) {
    uint32_t sum[3] = {kOne / 2, kOne / 2, kOne / 2};
    for (int p = 0; p < pairs_; ++p, offset += 2, weight += 8) {
      for (int c = 0; c < 3; ++c) {
        sum[c] += static_cast<uint32_t>(weight[2 * c]) * row[offset[0] + c] +
                  static_cast<uint32_t>(weight[2 * c + 1]) * row[offset[1] + c];
      }
    }
    for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(sum[c] >> 8);
  }
#endif
}

void AreaScaler::Scale(const uint8_t* source, int sourcePitch, uint8_t* target, int targetPitch,
                       bool bottomUp) {
  for (int y = 0; y < targetHeight_; ++y) {
    VerticalPass(source, sourcePitch, y);
    HorizontalPass(target + static_cast<ptrdiff_t>(bottomUp ? targetHeight_ - 1 - y : y) * targetPitch);
  }
}

}  // namespace Host
