# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
# Components live in folders of their own, so adding one needs no edit elsewhere.
function(zl_add_children dir)
  set(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  if(EXISTS "${base}/CMakeLists.txt")
    add_subdirectory("${base}")
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true "${base}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# zl_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s] [ENV K=V ...]
#              [PROPERTIES prop value ...])
# One GoogleTest executable, every test case registered with CTest (PROPERTIES are added to
# each, e.g. FIXTURES_REQUIRED).
function(zl_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock zl_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # gtest_discover_tests keeps only the first entry of an ENVIRONMENT list, so the
  # environment rides along as a launcher for both discovery and the test runs.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${ZL_TEST_ENV} ${T_ENV})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
