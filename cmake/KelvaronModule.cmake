# kelvaron_module(<target> [DEPS <libs>...] [TEST_DEPS <libs>...] [SOURCES <extra>...])
#
# One static library per folder, made of the folder's *.cc and *.c files.
# Beside it, when the files exist:
#   *_unittest.cc  -> <target>_unittests, one GoogleTest program, each test a CTest case
#   *_benchmark.cc -> <target>_benchmarks, one Google Benchmark program
#   *_fuzzer.cc    -> <target>_<name>_fuzzer, a LLVMFuzzerTestOneInput target; the test
#                     run replays its corpus folder <name>_fuzzer_corpus/ (and a few
#                     thousand random inputs) so that fuzz findings stay fixed. In the
#                     fuzz build (clang) the target is a libFuzzer program, and its
#                     test replays the corpus only.
# main.cc and files ending in _main.cc are programs' entries, left to the folder.
function(kelvaron_module target)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "((_unittest|_benchmark|_fuzzer|_main)\\.cc|/main\\.cc)$")
  list(APPEND srcs ${M_SOURCES})

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(KELVARON_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_unittest.cc)
    if(tests)
      add_executable(${target}_unittests ${tests})
      target_link_libraries(${target}_unittests PRIVATE ${target} ${M_TEST_DEPS} kelvaron_test_main)
      gtest_discover_tests(${target}_unittests
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES TIMEOUT 300 LABELS ${target})
    endif()

    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzzer.cc)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fname ${fuzzer} NAME_WE)
      add_executable(${target}_${fname} ${fuzzer})
      add_dependencies(fuzzers ${target}_${fname})
      if(KELVARON_SANITIZE STREQUAL "fuzz")
        target_link_libraries(${target}_${fname} PRIVATE ${target} ${M_TEST_DEPS})
        target_link_options(${target}_${fname} PRIVATE -fsanitize=fuzzer)
        set(replay -runs=0)
      else()
        target_link_libraries(${target}_${fname} PRIVATE ${target} ${M_TEST_DEPS} kelvaron_fuzz_driver)
        set(replay)
      endif()
      add_test(NAME ${target}.${fname}
        COMMAND ${target}_${fname} ${replay} ${CMAKE_CURRENT_SOURCE_DIR}/${fname}_corpus)
      set_tests_properties(${target}.${fname} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endforeach()
  endif()

  if(KELVARON_BUILD_BENCHMARKS)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_benchmark.cc)
    if(benches)
      add_executable(${target}_benchmarks ${benches})
      target_link_libraries(${target}_benchmarks PRIVATE ${target} ${M_TEST_DEPS} benchmark::benchmark_main)
    endif()
  endif()
endfunction()
