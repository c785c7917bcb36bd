// The memory baseline of the whole-process benchmark: the smallest FLTK program with a window,
// started on the same desktop as the client (bench/process-bench.sh).
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

int main(int argc, char** argv) {
  Fl_Window window(200, 100, "baseline");
  window.end();
  window.show(argc, argv);
  return Fl::run();
}
