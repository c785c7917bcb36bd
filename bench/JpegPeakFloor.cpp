// The encoder's part of a screenshot's floor for the whole-process benchmark
// (bench/process-bench.sh): how much a process's resident peak rises while TurboJPEG encodes one
// frame as the client does (24-bit BGR, bottom-up, 4:2:0, quality 90, the output buffer left to
// the encoder), beyond the JPEG it writes. The frame, one colour like the bench's desktop, is
// made resident before the peak is reset. Prints "<working KiB> <JPEG KiB>".
//   vantrell_bench_jpeg_peak WIDTH HEIGHT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <turbojpeg.h>

namespace {

long StatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  const size_t length = std::strlen(key);
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, length, key) == 0) return std::atol(line.c_str() + length);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantrell_bench_jpeg_peak WIDTH HEIGHT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  const int pitch = (width * 3 + 3) / 4 * 4;
  std::vector<unsigned char> frame(static_cast<size_t>(pitch) * height);
  for (size_t i = 0; i < frame.size(); i += 3) {
    frame[i] = 0xa5;  // the desktop's colour, #3a6ea5, in BGR
    if (i + 1 < frame.size()) frame[i + 1] = 0x6e;
    if (i + 2 < frame.size()) frame[i + 2] = 0x3a;
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  const long rest = StatusKib("VmRSS:");
  tjhandle compressor = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (!compressor || tjCompress2(compressor, frame.data(), width, pitch, height, TJPF_BGR, &jpeg,
                                 &size, TJSAMP_420, 90, TJFLAG_BOTTOMUP) != 0) {
    std::fprintf(stderr, "vantrell_bench_jpeg_peak: the encoder failed\n");
    return 1;
  }
  const long peak = StatusKib("VmHWM:");
  std::printf("%ld %lu\n", peak - rest - static_cast<long>(size / 1024), size / 1024);
  tjFree(jpeg);
  tjDestroy(compressor);
  return 0;
}
