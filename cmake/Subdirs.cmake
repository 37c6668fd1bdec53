# Adds the folders below BASE in name order: a folder with a CMakeLists.txt is added (and adds
# what lies below it itself), a folder without one is looked into in turn.
function(_zl_add_below base)
  file(GLOB children LIST_DIRECTORIES true "${base}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY "${child}")
      continue()
    endif()
    if(EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    else()
      _zl_add_below("${child}")
    endif()
  endforeach()
endfunction()

# Adds DIR (relative to the current folder) when it has a CMakeLists.txt, otherwise every folder
# below it that has one. Components live in folders of their own, so adding one needs no edit
# elsewhere.
function(zl_add_children dir)
  set(base "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  if(EXISTS "${base}/CMakeLists.txt")
    add_subdirectory("${base}")
    return()
  endif()
  _zl_add_below("${base}")
endfunction()

# For a folder's own CMakeLists.txt, after its own targets: adds the folders below it.
function(zl_add_subfolders)
  _zl_add_below("${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# The test group of the current folder: the first folder under tests/ (unit, integration, gui,
# e2e, interop, fuzz), or empty outside tests/. Tests added with add_test name it in their LABELS.
function(zl_test_group out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(group "")
  if(NOT rel MATCHES "^\\.\\." AND NOT rel STREQUAL "" AND NOT rel MATCHES "^support(/|$)")
    string(REGEX REPLACE "/.*" "" group "${rel}")
  endif()
  set(${out} "${group}" PARENT_SCOPE)
endfunction()

# zl_add_gtest(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s] [ENV K=V ...]
#              [PROPERTIES prop value ...])
# One GoogleTest executable, every test case registered with CTest (PROPERTIES are added to
# each, e.g. FIXTURES_REQUIRED). Under tests/ each case is labelled with its group (unit,
# integration, gui, ...), so `ctest -L unit` runs that group; LABELS adds more (slow, soak, ...).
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
  zl_test_group(group)
  set(labels ${group} ${T_LABELS})
  list(REMOVE_DUPLICATES labels)
  list(LENGTH labels nlabels)
  if(nlabels EQUAL 1)
    list(APPEND props LABELS ${labels})
  endif()
  list(APPEND props ${T_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # gtest_discover_tests passes PROPERTIES on as a flat list, so a value that is itself a list
  # (several labels) falls apart there; CTest sets those from a file of their own, read after the
  # discovered tests.
  if(nlabels GREATER 1)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()
