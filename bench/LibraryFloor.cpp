// The libraries' floor of the whole-process benchmark: what the shared libraries the client
// loads cost a process before any of our code runs (bench/process-bench.sh). The script starts
// it with the client's own list of libraries preloaded, so that it maps exactly what the client
// maps; it initialises libcurl as the client's start-up must, and shows an FLTK window with a
// label, so that the fonts every menu and window needs are loaded too.
#include <curl/curl.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  Fl_Window window(200, 100, "floor");
  Fl_Box label(10, 10, 180, 80, "Vantrell Client");
  window.end();
  window.show(argc, argv);
  return Fl::run();
}
