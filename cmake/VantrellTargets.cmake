# One helper per kind of target, so that every layer is built the same way.

# Warnings and sanitizers apply to everything we compile ourselves.
# -fnon-call-exceptions lets the crash filter turn a processor fault into a C++ exception
# that the faulting thread's protected block catches.
add_compile_options(-Wall -Wextra -fnon-call-exceptions)
# Boost's property-tree parser still includes the old bind header; its placeholders stay where
# that header has always put them, without the deprecation note on every build.
add_compile_definitions(BOOST_BIND_GLOBAL_PLACEHOLDERS)
if(VANTRELL_SANITIZE)
  add_compile_options(-fsanitize=${VANTRELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VANTRELL_SANITIZE})
  # GCC 12's flow analysis gives false alarms inside the standard library and Boost headers
  # once the code is instrumented; the plain build keeps these warnings.
  add_compile_options(-Wno-maybe-uninitialized -Wno-array-bounds)
endif()

# vantrell_library(NAME SOURCES ... [PUBLIC ...] [PRIVATE ...])
# A static library for one layer; PUBLIC are the layers and libraries its headers expose.
function(vantrell_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# vantrell_test_binary(NAME [LINK ...]): one GoogleTest executable per layer.
function(vantrell_test_binary name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# vantrell_tests(BINARY LABELS ... SOURCES ...): adds sources to a test binary; every TEST in
# them becomes one CTest test carrying the labels, so `ctest -L support` runs one group.
function(vantrell_tests binary)
  cmake_parse_arguments(ARG "" "" "LABELS;SOURCES" ${ARGN})
  target_sources(${binary} PRIVATE ${ARG_SOURCES})
  gtest_add_tests(TARGET ${binary} SOURCES ${ARG_SOURCES} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                  TEST_LIST found)
  if(found)
    set_tests_properties(${found} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  endif()
endfunction()
