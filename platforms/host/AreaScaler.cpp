// Separable area averaging in 8.8 fixed point: a horizontal pass per source row (kept in a small
// ring for the neighbouring target rows), then a vertical pass per target row. The tap count
// is fixed per axis so the inner loops unroll and vectorise.
#include "platforms/host/AreaScaler.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace Host {
namespace {

constexpr uint32_t kOne = 256;  // the sum of one target position's weights

template <int T>
void HorizontalPass(const uint8_t* source, const int32_t* index, const uint16_t* weight,
                    int width, uint16_t* out) {
  for (int x = 0; x < width; ++x) {
    uint32_t b = 0;
    uint32_t g = 0;
    uint32_t r = 0;
    for (int t = 0; t < T; ++t) {
      const uint8_t* p = source + 4 * index[t];
      const uint32_t w = weight[t];
      b += w * p[0];
      g += w * p[1];
      r += w * p[2];
    }
    out[0] = static_cast<uint16_t>(b);
    out[1] = static_cast<uint16_t>(g);
    out[2] = static_cast<uint16_t>(r);
    out += 3;
    index += T;
    weight += T;
  }
}

void HorizontalPassAnyTaps(int taps, const uint8_t* source, const int32_t* index,
                           const uint16_t* weight, int width, uint16_t* out) {
  for (int x = 0; x < width; ++x) {
    uint32_t b = 0;
    uint32_t g = 0;
    uint32_t r = 0;
    for (int t = 0; t < taps; ++t) {
      const uint8_t* p = source + 4 * index[t];
      const uint32_t w = weight[t];
      b += w * p[0];
      g += w * p[1];
      r += w * p[2];
    }
    out[0] = static_cast<uint16_t>(b);
    out[1] = static_cast<uint16_t>(g);
    out[2] = static_cast<uint16_t>(r);
    out += 3;
    index += taps;
    weight += taps;
  }
}

template <int T>
void VerticalPass(const uint16_t* const* rows, const uint16_t* weight, int values, uint8_t* out) {
  for (int k = 0; k < values; ++k) {
    uint32_t sum = kOne * kOne / 2;
    for (int t = 0; t < T; ++t) sum += static_cast<uint32_t>(weight[t]) * rows[t][k];
    out[k] = static_cast<uint8_t>(sum >> 16);
  }
}

void VerticalPassAnyTaps(int taps, const uint16_t* const* rows, const uint16_t* weight,
                         int values, uint8_t* out) {
  for (int k = 0; k < values; ++k) {
    uint32_t sum = kOne * kOne / 2;
    for (int t = 0; t < taps; ++t) sum += static_cast<uint32_t>(weight[t]) * rows[t][k];
    out[k] = static_cast<uint8_t>(sum >> 16);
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
  cache_.resize(static_cast<size_t>(rows_.taps) * 3 * targetWidth);
  cachedRow_.assign(static_cast<size_t>(rows_.taps), -1);
}

const uint16_t* AreaScaler::ScaledRow(const uint8_t* source, int sourcePitch, int row) {
  // A target row needs `taps` consecutive source rows, so row % taps never collides.
  const size_t slot = static_cast<size_t>(row % rows_.taps);
  uint16_t* out = cache_.data() + slot * 3 * targetWidth_;
  if (cachedRow_[slot] == row) return out;
  cachedRow_[slot] = row;

  const uint8_t* line = source + static_cast<ptrdiff_t>(row) * sourcePitch;
  const int32_t* index = columns_.index.data();
  const uint16_t* weight = columns_.weight.data();
  switch (columns_.taps) {
    case 1: HorizontalPass<1>(line, index, weight, targetWidth_, out); break;
    case 2: HorizontalPass<2>(line, index, weight, targetWidth_, out); break;
    case 3: HorizontalPass<3>(line, index, weight, targetWidth_, out); break;
    case 4: HorizontalPass<4>(line, index, weight, targetWidth_, out); break;
    default: HorizontalPassAnyTaps(columns_.taps, line, index, weight, targetWidth_, out); break;
  }
  return out;
}

void AreaScaler::Scale(const uint8_t* source, int sourcePitch, uint8_t* target, int targetPitch,
                       bool bottomUp) {
  std::fill(cachedRow_.begin(), cachedRow_.end(), -1);  // a new picture
  const int taps = rows_.taps;
  std::vector<const uint16_t*> rows(static_cast<size_t>(taps));
  const int values = 3 * targetWidth_;
  for (int y = 0; y < targetHeight_; ++y) {
    const size_t base = static_cast<size_t>(y) * taps;
    for (int t = 0; t < taps; ++t) rows[t] = ScaledRow(source, sourcePitch, rows_.index[base + t]);
    const uint16_t* weight = rows_.weight.data() + base;
    uint8_t* out = target + static_cast<ptrdiff_t>(bottomUp ? targetHeight_ - 1 - y : y) * targetPitch;
    switch (taps) {
      case 1: VerticalPass<1>(rows.data(), weight, values, out); break;
      case 2: VerticalPass<2>(rows.data(), weight, values, out); break;
      case 3: VerticalPass<3>(rows.data(), weight, values, out); break;
      case 4: VerticalPass<4>(rows.data(), weight, values, out); break;
      default: VerticalPassAnyTaps(taps, rows.data(), weight, values, out); break;
    }
  }
}

}  // namespace Host
