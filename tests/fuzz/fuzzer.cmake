# zl_add_fuzzer(NAME SOURCES a.cpp .. [LIBS -lx ..] [DICT file] [MAX_LEN n] [RUNS n])
# One libFuzzer target built with clang (the project itself builds with g++)
# under ASan and UBSan straight from the code's own sources, its hand-made
# seeds copied to <build>/corpus so that the inputs libFuzzer adds stay in the
# build tree, and a short run registered as the test NAME_fuzz. The binary is
# <build>/NAME_fuzzer_bin, the cmake target NAME_fuzzer; scripts/fuzz runs it long.
find_program(ZL_CLANGXX NAMES clang++-14 clang++)

function(zl_add_fuzzer name)
  cmake_parse_arguments(F "" "DICT;MAX_LEN;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZL_CLANGXX)
    message(WARNING "clang++ not found: ${name} fuzzer skipped")
    return()
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 50000)
  endif()
  set(fuzzer ${CMAKE_CURRENT_BINARY_DIR}/${name}_fuzzer_bin)
  set(deps ${F_SOURCES})
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(dir ${src} DIRECTORY)
    file(GLOB headers ${dir}/*.h)
    list(APPEND deps ${headers})
  endforeach()
  add_custom_command(
    OUTPUT ${fuzzer}
    COMMAND ${ZL_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            -DFMT_SHARED -I${PROJECT_SOURCE_DIR}/src ${F_SOURCES} ${F_LIBS} -lfmt -o ${fuzzer}
    DEPENDS ${deps}
    COMMENT "Building the ${name} fuzzer with clang"
    VERBATIM)
  add_custom_target(${name}_fuzzer ALL DEPENDS ${fuzzer})

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus)
  file(MAKE_DIRECTORY ${corpus})
  file(GLOB seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/*)
  file(COPY ${seeds} DESTINATION ${corpus})
  set(args -runs=${F_RUNS} -max_total_time=20 -seed=1 -max_len=${F_MAX_LEN} -timeout=20 -rss_limit_mb=1024)
  if(F_DICT)
    list(APPEND args -dict=${F_DICT})
  endif()
  add_test(NAME ${name}_fuzz COMMAND ${fuzzer} ${args} ${corpus})
  set_tests_properties(${name}_fuzz PROPERTIES TIMEOUT 300 LABELS fuzz ENVIRONMENT "${ZL_TEST_ENV}")
endfunction()
