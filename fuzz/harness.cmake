# The fuzz harnesses as libraries: the libFuzzer targets (fuzz/) and the
# tests that replay the kept inputs and seeds link the same code.
set(_harness ${CMAKE_CURRENT_LIST_DIR})
add_library(karuvis_fuzz_harness STATIC
  ${_harness}/harness_common.cpp ${_harness}/harness_report.cpp ${_harness}/harness_display.cpp
  ${_harness}/harness_config.cpp ${_harness}/harness_writer.cpp)
target_include_directories(karuvis_fuzz_harness PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(karuvis_fuzz_harness PUBLIC karuvis_viewer)

# The standalone codecs take byte spans: no front end, only the library.
add_library(karuvis_fuzz_codecs STATIC ${_harness}/harness_codecs.cpp)
target_include_directories(karuvis_fuzz_codecs PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(karuvis_fuzz_codecs PUBLIC moravex_tree)

if(KARUVIS_FUZZ)
  # The harness's own branches (allocator hooks, directory scans of a randomly
  # named work directory) are no coverage: they would make runs differ.
  target_compile_options(karuvis_fuzz_harness PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
