# Compiler, linker and cache choices shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Units that use a precompiled header are cached only when the cache may
  # ignore the header's macros and time stamps.
  set(KELB_CCACHE env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${KELB_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KELB_CCACHE})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=lld)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# Every program here is threaded; one flag for all keeps the definitions of
# all sources alike (the precompiled headers need that).
add_compile_options(-pthread)
add_link_options(-pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns on valid code around std::expected and coroutines.
  add_compile_options(-Wno-maybe-uninitialized -Wno-dangling-reference -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
  # A unity batch includes its sources, so GCC takes a class of one with a
  # member of an anonymous-namespace type for a class of a header.
  if(KELB_UNITY)
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 hides <expected> unless the compiler claims C++20 concepts in
  # full; clang 16 implements what <expected> needs but still reports less.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

if(KELB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -g")
endif()
if(KELB_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -g")
endif()
if(KELB_FUZZ)
  # -O1 as AddressSanitizer recommends: whole stacks, and half the compile time of -O2.
  set(CMAKE_CXX_FLAGS_RELEASE "-O1")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
endif()

# Libraries, found once for every module.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)

# jemalloc serves every allocation of every program (server, tests,
# benchmarks): a message is made on one loop, encoded on others and freed
# on whichever lets go of it last, and glibc's allocator makes such a free
# wait on the lock of the arena that made the memory, against that loop's
# own allocations. The sanitizers bring allocators of their own.
option(KELB_JEMALLOC "Link jemalloc as the memory allocator" ON)
set(KELB_USE_JEMALLOC OFF)
if(KELB_JEMALLOC AND NOT KELB_SANITIZE AND NOT KELB_TSAN AND NOT KELB_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  link_libraries(PkgConfig::JEMALLOC)
  set(KELB_USE_JEMALLOC ON)
endif()
if(KELB_TESTS AND NOT KELB_FUZZ)
  find_package(GTest REQUIRED)
endif()

# What every module and test program compiles and links with, so that all
# of them share one set of definitions and so one precompiled header.
add_library(kelb_common INTERFACE)
target_link_libraries(kelb_common INTERFACE Boost::headers Boost::json Boost::url fmt::fmt Threads::Threads)
if(NOT KELB_FUZZ)
  # Asio and Beast are compiled once, in src/asio/ (kelb_asio), which
  # therefore goes with every program.
  target_compile_definitions(kelb_common INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
    BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(kelb_common INTERFACE kelb_asio)
endif()
if(KELB_BENCH AND NOT KELB_FUZZ)
  find_package(benchmark REQUIRED)
endif()
