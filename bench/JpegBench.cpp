// JPEG encoding of a desktop-sized bottom-up BGR capture at quality 90: our wrapper against
// the same TurboJPEG calls made directly, on a synthetic picture that looks like a desktop.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <vector>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "backend/ImageHandling.hpp"

namespace {

constexpr int kQuality = 90;

// Swallows whatever is written, as cheaply as a stream can.
class DiscardBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

struct Rgb {
  uint8_t r, g, b;
};

// A deterministic desktop: a soft wallpaper, overlapping windows with title bars and lines
// of "text", a photo-like area with fine texture, and a task bar with icons.
class Desktop {
 public:
  Desktop(int width, int height) : m_width(width), m_height(height), m_pixels(size_t(width) * height) {
    paintWallpaper();
    paintWindow(width / 12, height / 10, width / 2, height / 2, {40, 90, 170});
    paintWindow(width / 3, height / 4, width / 2, height * 3 / 5, {70, 70, 80});
    paintPhoto(width * 2 / 3, height / 8, width / 4, height / 3);
    paintTaskBar();
  }

  // Laid out as the capture delivers it: BGR, bottom row first, rows padded to 4 bytes.
  std::vector<uint8_t> bottomUpBgr(int* pitch) const {
    *pitch = (m_width * 3 + 3) & ~3;
    std::vector<uint8_t> out(size_t(*pitch) * m_height, 0);
    for (int y = 0; y < m_height; ++y) {
      uint8_t* row = out.data() + size_t(m_height - 1 - y) * *pitch;
      for (int x = 0; x < m_width; ++x) {
        const Rgb& p = at(x, y);
        row[3 * x] = p.b;
        row[3 * x + 1] = p.g;
        row[3 * x + 2] = p.r;
      }
    }
    return out;
  }

 private:
  Rgb& at(int x, int y) { return m_pixels[size_t(y) * m_width + x]; }
  const Rgb& at(int x, int y) const { return m_pixels[size_t(y) * m_width + x]; }

  uint32_t next() {
    m_seed = m_seed * 1664525u + 1013904223u;
    return m_seed >> 8;
  }

  void fill(int x0, int y0, int w, int h, Rgb c) {
    for (int y = std::max(0, y0); y < std::min(m_height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(m_width, x0 + w); ++x) at(x, y) = c;
  }

  void paintWallpaper() {
    for (int y = 0; y < m_height; ++y)
      for (int x = 0; x < m_width; ++x) {
        const double wave = std::sin(x * 0.004 + y * 0.002) * 30.0;
        at(x, y) = {uint8_t(20 + y * 60 / m_height), uint8_t(80 + wave), uint8_t(140 + wave / 2)};
      }
  }

  void paintWindow(int x0, int y0, int w, int h, Rgb title) {
    fill(x0 - 1, y0 - 1, w + 2, h + 2, {30, 30, 30});  // frame
    for (int y = y0; y < y0 + 24 && y < m_height; ++y)   // title bar, shaded
      for (int x = x0; x < x0 + w && x < m_width; ++x)
        at(x, y) = {uint8_t(title.r + (y - y0) * 2), uint8_t(title.g + (y - y0) * 2), uint8_t(title.b + (y - y0))};
    fill(x0, y0 + 24, w, h - 24, {250, 250, 250});  // client area
    // Lines of text: words of dark glyph strokes, 16 pixels apart.
    for (int line = y0 + 36; line + 10 < y0 + h; line += 16) {
      int x = x0 + 10;
      while (x < x0 + w - 80) {
        const int word = 3 + int(next() % 8);
        for (int g = 0; g < word; ++g, x += 7) {
          const int strokes = 1 + int(next() % 3);
          for (int s = 0; s < strokes; ++s) fill(x + s * 2, line + int(next() % 3), 1, 8 - int(next() % 3), {20, 20, 30});
          if (next() % 4 == 0) fill(x, line + 7, 5, 1, {20, 20, 30});
        }
        x += 6;
      }
    }
  }

  void paintPhoto(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h && y < m_height; ++y)
      for (int x = x0; x < x0 + w && x < m_width; ++x) {
        const double u = double(x - x0) / w, v = double(y - y0) / h;
        const int grain = int(next() % 17) - 8;
        at(x, y) = {uint8_t(std::clamp(int(200 * u + 40 * std::sin(v * 9)) + grain, 0, 255)),
                    uint8_t(std::clamp(int(120 + 90 * std::sin(u * 7 + v * 3)) + grain, 0, 255)),
                    uint8_t(std::clamp(int(220 * v) + grain, 0, 255))};
      }
  }

  void paintTaskBar() {
    fill(0, m_height - 40, m_width, 40, {35, 38, 45});
    for (int i = 0; i < 12; ++i) {
      const Rgb c{uint8_t(next() % 256), uint8_t(next() % 256), uint8_t(next() % 256)};
      fill(8 + i * 44, m_height - 34, 28, 28, c);
    }
    fill(m_width - 90, m_height - 28, 70, 14, {200, 200, 200});  // the clock
  }

  int m_width;
  int m_height;
  std::vector<Rgb> m_pixels;
  uint32_t m_seed = 12345;
};

struct Capture {
  std::vector<uint8_t> pixels;
  ImageHandling::ImageData image;
};

Capture makeCapture(int width, int height) {
  Capture c;
  int pitch = 0;
  c.pixels = Desktop(width, height).bottomUpBgr(&pitch);
  c.image.data = c.pixels.data();
  c.image.screen.width = uint16_t(width);
  c.image.screen.height = uint16_t(height);
  c.image.pitch = pitch;
  c.image.pixelFormat = ImageHandling::PF_BGR;
  c.image.upsidedown = true;
  return c;
}

void BM_Wrapper(benchmark::State& state) {
  const Capture c = makeCapture(int(state.range(0)), int(state.range(1)));
  DiscardBuffer discard;
  std::ostream sink(&discard);
  for (auto _ : state) {
    ImageHandling::saveImageToJPEGFile(c.image, &sink, kQuality);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same calls without the wrapper: a compressor and a buffer per picture.
void BM_Direct(benchmark::State& state) {
  const Capture c = makeCapture(int(state.range(0)), int(state.range(1)));
  unsigned long bytes = 0;
  for (auto _ : state) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, c.image.data, c.image.screen.width, c.image.pitch, c.image.screen.height,
                TJPF_BGR, &buffer, &size, TJSAMP_420, kQuality, TJFLAG_BOTTOMUP);
    benchmark::DoNotOptimize(buffer);
    bytes = size;
    tjFree(buffer);
    tjDestroy(handle);
  }
  state.counters["jpeg_bytes"] = double(bytes);
  state.SetItemsProcessed(state.iterations());
}

// For reference: one compressor and one preallocated buffer kept across pictures, the
// cheapest way TurboJPEG can be driven.
void BM_DirectReused(benchmark::State& state) {
  const Capture c = makeCapture(int(state.range(0)), int(state.range(1)));
  tjhandle handle = tjInitCompress();
  const unsigned long capacity = tjBufSize(c.image.screen.width, c.image.screen.height, TJSAMP_420);
  unsigned char* buffer = tjAlloc(int(capacity));
  for (auto _ : state) {
    unsigned long size = capacity;
    tjCompress2(handle, c.image.data, c.image.screen.width, c.image.pitch, c.image.screen.height,
                TJPF_BGR, &buffer, &size, TJSAMP_420, kQuality, TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(buffer);
  }
  tjFree(buffer);
  tjDestroy(handle);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Wrapper)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectReused)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
