# Shared build helpers.

# Our own code builds with every warning as an error.
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s own string concatenation, where no overlap
# can happen (a known false positive of that version); that one warning stays off so Release
# builds keep -Werror.
function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()

# quorvane_library(name [STATIC|INTERFACE] SOURCES ... LIBS ...)
function(quorvane_library name)
  cmake_parse_arguments(ARG "INTERFACE" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  quorvane_warnings(${name})
endfunction()

# quorvane_test(name SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program; each test case becomes a CTest test.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  quorvane_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# quorvane_benchmark(name SOURCES ... LIBS ...): built with the rest, run by `make bench`.
function(quorvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  quorvane_warnings(${name})
endfunction()

macro(quorvane_add_subdirectories)
  foreach(pattern ${ARGN})
    file(GLOB _qv_lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
    list(SORT _qv_lists)
    foreach(_qv_list ${_qv_lists})
      get_filename_component(_qv_dir ${_qv_list} DIRECTORY)
      add_subdirectory(${_qv_dir})
    endforeach()
  endforeach()
endmacro()

# quorvane_glob_library(name [DIRS dir...] LIBS ... PRIVATE_LIBS ...)
# A library of every .cpp below the current folder (or the given sub-folders), searched
# recursively, leaving out linux/, qt/ and testing/ sub-folders, which build their own targets.
# With no sources yet it is an interface library carrying the include path and links.
function(quorvane_glob_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  set(kept)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${source})
    if(NOT relative MATCHES "(^|/)(linux|qt|testing)/")
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(sources ${kept})
  if(sources)
    quorvane_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS} PRIVATE_LIBS ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# quorvane_glob_test(name LIBS ... [LABELS ...]): one test program of every .cpp in this folder.
function(quorvane_glob_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    quorvane_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
  endif()
endfunction()

# The test frameworks' headers are the largest part of every test file's compile: each program
# of four or more files whose folder lies below `folder` precompiles them once for all its files
# (for fewer files the precompiling costs more than it saves). One header shared by every program
# would be refused by the compiler: the programs differ in definitions and -fPIC.
function(quorvane_precompile_test_frameworks folder)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      cmake_path(IS_PREFIX folder ${directory} below)
      if(type STREQUAL "EXECUTABLE" AND below)
        get_target_property(sources ${target} SOURCES)
        list(LENGTH sources count)
        if(count GREATER_EQUAL 4)
          target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
        endif()
      endif()
    endforeach()
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
  endwhile()
endfunction()
