# One CTest case: every kept regression input on its own, then a fixed-seed run over the
# seed corpus. libFuzzer adds new inputs to the first folder it is given, so that is a
# scratch folder in the build tree, emptied first to keep runs repeatable; the source
# folders are only read.

# clang 19's runtime looks for llvm-symbolizer-19, which only the llvm-19 package has; any
# llvm-symbolizer reads the traces. UBSan prints none unless asked.
if(NOT DEFINED ENV{ASAN_SYMBOLIZER_PATH})
  find_program(symbolizer NAMES llvm-symbolizer-19 llvm-symbolizer)
  if(symbolizer)
    set(ENV{ASAN_SYMBOLIZER_PATH} ${symbolizer})
  endif()
endif()
if(NOT DEFINED ENV{UBSAN_OPTIONS})
  set(ENV{UBSAN_OPTIONS} print_stacktrace=1)
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)

# Given as files, the inputs are run once each at full length (a folder would cut them
# to -max_len).
file(GLOB regressions LIST_DIRECTORIES false ${REGRESSIONS}/*)
list(FILTER regressions EXCLUDE REGEX "/(\\.gitkeep|README[^/]*)$")
if(regressions)
  execute_process(COMMAND ${FUZZER} -artifact_prefix=${WORK}/artifacts/ ${regressions}
                  COMMAND_ERROR_IS_FATAL ANY)
endif()

execute_process(COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048
                        -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus ${CORPUS}
                COMMAND_ERROR_IS_FATAL ANY)
