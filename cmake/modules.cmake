# Unity builds: each target's sources are compiled in batches of
# KELB_UNITY_BATCH files, one translation unit a batch, so the heavy headers
# (Asio, Beast, JSON, GoogleTest) are parsed and their templates compiled
# once a batch instead of once a file. Names local to a file (anonymous
# namespaces, statics) must therefore be unique within its folder.
set(KELB_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a library")
set(KELB_TEST_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a test program")
# Test programs are compiled with less optimization than the libraries they
# test: the code under test is the libraries' own, built as the server is.
set(KELB_TEST_OPT "-Og" CACHE STRING "Optimization of the test programs' own sources")

function(kelb_unity target)
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${KELB_UNITY_BATCH})
  endif()
  if(KELB_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  endif()
endfunction()

# Test code names its source files in every assertion (__FILE__): relative to
# the checkout, an object compiled in one checkout serves every other from
# the compiler cache. Nothing of a test object names its folders (they are
# found at run time, tests/support/paths.hpp).
set(KELB_TEST_PREFIX_MAP -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Precompiled headers: the outside headers of cmake/pch/lib.hpp are compiled
# once for all libraries, and with GoogleTest once for all test programs;
# every target reuses one of the two. Reuse needs the same definitions
# everywhere, which kelb_common gives.
set(KELB_USE_PCH OFF)
if(KELB_PCH AND NOT KELB_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KELB_USE_PCH ON)
  # A header that cannot be used (other definitions) says so instead of
  # silently costing its parse in every source.
  add_compile_options(-Winvalid-pch)
  add_library(kelb_pch_lib OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(kelb_pch_lib PRIVATE kelb_common)
  target_precompile_headers(kelb_pch_lib PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/lib.hpp)
  if(KELB_TESTS)
    add_library(kelb_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(kelb_pch_test PRIVATE kelb_common GTest::gmock GTest::gtest)
    target_compile_options(kelb_pch_test PRIVATE ${KELB_TEST_OPT} ${KELB_TEST_PREFIX_MAP})
    target_precompile_headers(kelb_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.hpp)
  endif()
endif()

# kelb_alone(file...): sources of the current folder that compile on their
# own, outside the unity batches: the few whose own code costs most, so that
# an edit next to them does not recompile them and an edit to them does not
# recompile a whole batch.
function(kelb_alone)
  foreach(_f IN LISTS ARGN)
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${_f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# kelb_setup(TARGET LIB|TEST): the shared flags, unity batches and
# precompiled header of one of our libraries or test programs.
function(kelb_setup target kind)
  if(target STREQUAL "kelb_asio")
    return()  # what kelb_common brings to all others
  endif()
  target_link_libraries(${target} PUBLIC kelb_common)
  if(kind STREQUAL "TEST")
    target_link_libraries(${target} PUBLIC GTest::gmock GTest::gtest)
    target_compile_options(${target} PRIVATE ${KELB_TEST_OPT} ${KELB_TEST_PREFIX_MAP})
    kelb_unity(${target} BATCH ${KELB_TEST_UNITY_BATCH})
    if(KELB_USE_PCH)
      target_precompile_headers(${target} REUSE_FROM kelb_pch_test)
    endif()
  else()
    kelb_unity(${target})
    if(KELB_USE_PCH)
      target_precompile_headers(${target} REUSE_FROM kelb_pch_lib)
    endif()
  endif()
endfunction()

# kelb_module(NAME [RECURSE] [DEPS module...] [LIBS target...])
# Builds src/NAME/*.cpp into the static library kelb_NAME (alias kelb::NAME);
# with FOLDER the sources of that subfolder instead.
# DEPS name other kelb modules, LIBS outside targets; both are public.
function(kelb_module name)
  cmake_parse_arguments(M "RECURSE" "FOLDER" "DEPS;LIBS" ${ARGN})
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(M_FOLDER)
    set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${M_FOLDER})
  endif()
  if(M_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  endif()
  add_library(kelb_${name} STATIC ${_srcs})
  add_library(kelb::${name} ALIAS kelb_${name})
  kelb_setup(kelb_${name} LIB)
  target_include_directories(kelb_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(_d IN LISTS M_DEPS)
    target_link_libraries(kelb_${name} PUBLIC kelb_${_d})
  endforeach()
  target_link_libraries(kelb_${name} PUBLIC ${M_LIBS})
endfunction()

# kelb_area(AREA [DEPS module...] [LIBS target...])
# Builds src/server/AREA/*.cpp into kelb_server_AREA (namespace kelb::server).
# DEPS may name modules (base, cot ...) or other areas as server_<area>.
function(kelb_area area)
  cmake_parse_arguments(A "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kelb_server_${area} STATIC ${_srcs})
  kelb_setup(kelb_server_${area} LIB)
  target_include_directories(kelb_server_${area} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(_d IN LISTS A_DEPS)
    target_link_libraries(kelb_server_${area} PUBLIC kelb_${_d})
  endforeach()
  target_link_libraries(kelb_server_${area} PUBLIC ${A_LIBS})
endfunction()

# kelb_tests(NAME [DEPS module...] [LIBS target...] [SOURCES extra...] [EXCLUDE file...])
# Builds tests/NAME/*.cpp (but the EXCLUDE files) into test_NAME and
# registers every test with CTest.
function(kelb_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LIBS;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_x IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
  endforeach()
  add_executable(test_${name} ${_srcs} ${T_SOURCES})
  kelb_setup(test_${name} TEST)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  foreach(_d IN LISTS T_DEPS)
    target_link_libraries(test_${name} PRIVATE kelb_${_d})
  endforeach()
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} kelb_test_support GTest::gmock GTest::gtest_main)
  # No test reaches the instance metadata address: one that needs the
  # metadata service points the code at a stand-in and turns it on itself.
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELB_TAK_BIN=${CMAKE_BINARY_DIR}/kelb-tak"
    ENVIRONMENT_MODIFICATION "AWS_EC2_METADATA_DISABLED=set:true")
endfunction()

# kelb_fuzzer(NAME SOURCE [DEPS module...])
# With KELB_FUZZ, the libFuzzer target fuzz_NAME (clang, sanitizers; built by
# `make fuzz`). Otherwise fuzz_NAME is the same source linked to a small
# driver that replays the seed corpus fuzz/<module>/corpus/NAME once, as the
# ctest entry fuzz_NAME: `make test` then checks every seed with the objects
# it builds anyway, and compiles the code once.
function(kelb_fuzzer name source)
  cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} ${source})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  foreach(_d IN LISTS F_DEPS)
    target_link_libraries(fuzz_${name} PRIVATE kelb_${_d})
  endforeach()
  if(KELB_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers fuzz_${name})
    return()
  endif()
  kelb_setup(fuzz_${name} LIB)
  target_link_libraries(fuzz_${name} PRIVATE kelb_fuzz_replay)
  get_filename_component(_module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(_seeds ${CMAKE_SOURCE_DIR}/fuzz/${_module}/corpus/${name})
  if(NOT EXISTS ${_seeds})
    set(_seeds)
  endif()
  add_test(NAME fuzz_${name} COMMAND fuzz_${name} ${_seeds})
endfunction()

# kelb_benchmark(NAME SOURCE [DEPS module...])
# Benchmarks are built by `make bench` (the target "benchmarks"), not by
# `make test`.
function(kelb_benchmark name source)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${source})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # The tests' helpers (free ports, child processes) serve the benchmarks too.
  target_compile_definitions(bench_${name} PRIVATE KELB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  foreach(_d IN LISTS B_DEPS)
    target_link_libraries(bench_${name} PRIVATE kelb_${_d})
  endforeach()
  target_link_libraries(bench_${name} PRIVATE benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(benchmarks bench_${name})
endfunction()
