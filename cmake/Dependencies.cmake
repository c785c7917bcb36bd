# The Debian packages the build links; scripts/install-deps.sh installs them.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread filesystem system date_time random)
find_package(CURL REQUIRED)
# The request signature's digest (libcrypto, which libcurl loads already); the tests' TLS
# server uses libssl.
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
if(VANTRELL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VANTRELL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
if(VANTRELL_BUILD_TESTS)
  # The fake API server's HTTP side.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# The host layer's services on X11 and POSIX.
find_package(X11 REQUIRED COMPONENTS Xi Xss Xrandr Xinerama Xext Xtst)

# The user interface's toolkit, FLTK 1.3, as the shared library (which brings its own X
# libraries). Debian's CMake package for it wants the fluid program, which we do not use.
find_path(FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
find_library(FLTK_BASE_LIBRARY fltk REQUIRED)
add_library(Vantrell::FLTK INTERFACE IMPORTED)
target_include_directories(Vantrell::FLTK SYSTEM INTERFACE ${FLTK_INCLUDE_DIR})
target_link_libraries(Vantrell::FLTK INTERFACE ${FLTK_BASE_LIBRARY})
# The names FindFLTK would give, for code that links by them.
set(FLTK_FOUND TRUE)
set(FLTK_LIBRARIES Vantrell::FLTK)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The crash report's names: elfutils' libdw, a public interface with versioned symbols.
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
