# Build-wide switches: ccache, warnings, the sanitizer pass and the fuzz build.
option(QUORVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(QUORVEX_TSAN "Build with ThreadSanitizer (scripts/tsan.supp lists what it is told to pass over)" OFF)
option(QUORVEX_BENCH "Build the benchmarks" ON)
# Builds only the libFuzzer targets (core/fuzz); needs clang, see the README.
option(QUORVEX_FUZZ "Build only the fuzz targets, with clang's libFuzzer" OFF)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  # ccache can cache compiles that use the precompiled headers only when GCC records the
  # header in the preprocessed text (scripts/build.sh sets the matching sloppiness).
  # The flag is GCC's own; clang (the fuzz build) has no use for it.
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-fpch-preprocess>)
endif()

if(QUORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # g++ 12 reports false "may be used uninitialized" inside std::function and std::variant
  # once the sanitizers instrument them; the plain build keeps the warning.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

if(QUORVEX_TSAN)
  if(QUORVEX_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_options(-Wno-maybe-uninitialized)
  # g++ 12 warns that std::atomic_thread_fence is not instrumented; none of ours relies on one.
  add_compile_options(-Wno-tsan)
endif()

# Warnings for our own targets only; third-party headers come in as system includes.
# g++ 12 sometimes inlines only the allocating half of Asio's coroutine-frame allocator and
# then warns that the frame is freed by a mismatched delete; the pair is in fact matched.
function(quorvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-mismatched-new-delete)
endfunction()

# Registers a GoogleTest binary with CTest. The plain build gets one entry per test. The
# sanitizer builds run the binary in SHARDS processes instead, each taking every SHARDS-th
# test: an instrumented binary takes up to a second just to start, which over some 700
# tests cost more than the tests themselves.
# Every entry has a time limit, so a test that hangs fails by name and the run goes on:
# TIMEOUT seconds for each test of the plain build (the slowest take seconds; the limit
# leaves room for a loaded machine), SHARD_TIMEOUT for each shard of a sanitizer build.
function(quorvex_gtests target)
  cmake_parse_arguments(arg "" "SHARDS;TIMEOUT;SHARD_TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_SHARD_TIMEOUT)
    set(arg_SHARD_TIMEOUT 300)
  endif()
  if(QUORVEX_SANITIZE OR QUORVEX_TSAN)
    if(NOT arg_SHARDS)
      set(arg_SHARDS 1)
    endif()
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${target}/shard-${i} COMMAND ${target})
      set_tests_properties(${target}/shard-${i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${i}"
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} TIMEOUT ${arg_SHARD_TIMEOUT})
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()
