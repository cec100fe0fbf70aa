# Shared warning set; third-party headers come in as SYSTEM includes.
set(KIVO_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wold-style-cast -Wcast-align -Wimplicit-fallthrough=5 -Wduplicated-cond
    -Wduplicated-branches -Wlogical-op -Wformat=2 -Wsuggest-override -Wextra-semi -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang (the ASan tree, the only one that builds every test, and the fuzz
  # targets): the same set less the four warnings it lacks, errors too.
  set(KIVO_WARNINGS
      -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
      -Wold-style-cast -Wcast-align -Wimplicit-fallthrough -Wformat=2 -Wsuggest-override
      -Wextra-semi -Werror)
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KIVO_WARNINGS -Wall -Wextra)
endif()

# kivo_target_defaults(<target> [CONVERSION]): warnings, include root.
function(kivo_target_defaults target)
  cmake_parse_arguments(ARG "CONVERSION" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  if(ARG_CONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # g++ leaves sign changes out of -Wconversion in C++; clang's includes them.
      target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    endif()
  endif()
endfunction()

# kivo_add_test(<name> [NO_THREADS | THREADS <source>...] SOURCES ... LIBS ... [TIMEOUT s]): one
# gtest binary registered with ctest as one test that runs all its cases in one process: a
# sanitized process costs more to start and end than most cases take.
# THREADS names the sources whose tests start threads (NO_THREADS: none; neither: all of them):
# the ThreadSanitizer tree builds the program from those alone, and in the other trees a test
# of any other source fails if it starts a thread (base/testing/test_main.cpp); there the
# marked and the other cases run as two processes, so a marked case's thread cannot hide one
# that an unmarked case starts after it.
function(kivo_add_test name)
  cmake_parse_arguments(ARG "NO_THREADS" "TIMEOUT" "SOURCES;LIBS;THREADS" ${ARGN})
  if(ARG_NO_THREADS AND ARG_THREADS)
    message(FATAL_ERROR "kivo_add_test(${name}): NO_THREADS or THREADS, not both")
  endif()
  set(threaded ${ARG_SOURCES})
  if(ARG_NO_THREADS OR ARG_THREADS)
    set(threaded ${ARG_THREADS})
    foreach(src IN LISTS threaded)
      if(NOT src IN_LIST ARG_SOURCES)
        message(FATAL_ERROR "kivo_add_test(${name}): THREADS source ${src} is not in SOURCES")
      endif()
    endforeach()
  endif()
  if(KIVO_TSAN)
    if(NOT threaded)
      # The code under test starts no thread: ThreadSanitizer has nothing to watch.
      return()
    endif()
    set(ARG_SOURCES ${threaded})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kivo_test_program(${name})
  kivo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kivo_test_main GTest::gtest GTest::gmock)
  # Shared test support (base/testing/) is header-only, reached from the include root.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT KIVO_ASAN AND NOT KIVO_FUZZ)
    # Test code itself gains nothing from -O2, which is a third of its compile
    # time (Asio coroutines, gtest); the libraries under test keep their flags.
    target_compile_options(${name} PRIVATE -Og)
  endif()
  if((KIVO_ASAN OR KIVO_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The sanitizers change g++ 12's inlining enough for false reports on
    # std::regex's function state and Asio's coroutine frames in test code;
    # ASan and UBSan check both for real at run time.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(KIVO_ASAN)
    # Unoptimised and checked on every access, the solvers' tests run several
    # times slower there; the bound only catches a hang.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  if(KIVO_TSAN OR threaded STREQUAL ARG_SOURCES OR NOT threaded)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    if(NOT KIVO_TSAN AND NOT threaded)
      # Nothing may start a thread.
      set_property(TEST ${name} PROPERTY ENVIRONMENT "KIVO_THREADED_SOURCES=")
    endif()
  else()
    list(JOIN threaded ":" threaded)
    foreach(part threaded single)
      add_test(NAME ${name}.${part} COMMAND ${name})
      set_tests_properties(${name}.${part} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
      set_property(TEST ${name}.${part} PROPERTY ENVIRONMENT
                   "KIVO_THREADED_SOURCES=${threaded}" "KIVO_TEST_PART=${part}")
    endforeach()
  endif()
endfunction()

# kivo_test_program(<target>...): programs that only the C++ tests build or start, left out
# of the `product` target.
function(kivo_test_program)
  set_property(GLOBAL APPEND PROPERTY KIVO_TEST_PROGRAMS ${ARGN})
endfunction()

# kivo_fixed_test_programs(): in the AddressSanitizer tree the test programs link at a fixed
# address. ctest starts one per test case, and a position-independent one first relocates about
# a million pointers (the sanitizers' global and type tables), a quarter of an empty run's CPU.
function(kivo_fixed_test_programs)
  if(NOT KIVO_ASAN)
    return()
  endif()
  get_property(programs GLOBAL PROPERTY KIVO_TEST_PROGRAMS)
  foreach(target IN LISTS programs)
    if(TARGET ${target})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_link_options(${target} PRIVATE -no-pie)
      endif()
    endif()
  endforeach()
endfunction()

# `product`: every library and program of the tree but the C++ tests and what only they use
# (scripts/test builds it in the product tree, where the tests run under the sanitizers);
# `tests`: the C++ tests with what they start, and the module.
function(kivo_product_target)
  _kivo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  get_property(tests GLOBAL PROPERTY KIVO_TEST_PROGRAMS)
  add_custom_target(product)
  add_custom_target(tests)
  foreach(target IN LISTS tests ITEMS kivo_sdk)
    if(TARGET ${target})
      add_dependencies(tests ${target})
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$"
       AND NOT excluded AND NOT target IN_LIST tests)
      add_dependencies(product ${target})
    endif()
  endforeach()
endfunction()

# The main of the test programs (GoogleTest's, with the thread marks' check).
add_library(kivo_test_main STATIC EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/base/testing/test_main.cpp)
kivo_target_defaults(kivo_test_main)
target_link_libraries(kivo_test_main PUBLIC GTest::gtest)
target_include_directories(kivo_test_main PRIVATE ${PROJECT_SOURCE_DIR})

# Test and benchmark paths (base/testing/tree_paths.hpp): the tree's roots live
# in one generated object, so no other object holds a path of this checkout.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tree_paths.cpp.in
               ${PROJECT_BINARY_DIR}/generated/testing/tree_paths.cpp @ONLY)
add_library(kivo_tree_paths STATIC EXCLUDE_FROM_ALL
            ${PROJECT_BINARY_DIR}/generated/testing/tree_paths.cpp)
kivo_target_defaults(kivo_tree_paths)
target_include_directories(kivo_tree_paths PUBLIC ${PROJECT_SOURCE_DIR})

# kivo_test_paths(<target> <MACRO> <path> ...): each MACRO names its file at run time
# (a const char*), under the source or the build root; a generator expression
# ($<TARGET_FILE:...>) names a file of the build tree.
function(kivo_test_paths target)
  if(KIVO_TSAN AND NOT TARGET ${target})
    return()  # a NO_THREADS test, left out of this tree
  endif()
  set(args ${ARGN})
  set(defs)
  while(args)
    list(POP_FRONT args name path)
    if(path MATCHES "^\\$<")
      set(root build)
      set(rel "$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>")
    else()
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
      if(in_build)
        set(root build)
        file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${path})
      elseif(in_source)
        set(root source)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      else()
        message(FATAL_ERROR "kivo_test_paths: ${path} is in neither the source nor the build tree")
      endif()
    endif()
    list(APPEND defs "${name}=::kivo::tree_paths::${root}_path(\"${rel}\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/base/testing/tree_paths.hpp")
  target_link_libraries(${target} PRIVATE kivo_tree_paths)
endfunction()

# Unity builds (KIVO_UNITY): each target's sources compile in groups of up to
# KIVO_UNITY_GROUP_SIZE as one translation unit, which shares the headers and
# template instances they have in common. cmake/unity_groups.py picks the
# groups so that no file of a group sees a name another one keeps to itself,
# and writes each group's source into <build>/unity/.
function(_kivo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kivo_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
# kivo_unity_join(<target> <dir> <unity source> <sources>...): called by the generated file.
function(kivo_unity_join target dir unity)
  target_sources(${target} PRIVATE ${unity})
  set_source_files_properties(${ARGN} DIRECTORY ${dir} PROPERTIES HEADER_FILE_ONLY ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A joined source is not the main file, so g++ takes the coroutine frames of
    # its internal functions for types of a header with internal members; and
    # inlining across the joined sources gives g++ 12 false maybe-uninitialized
    # reports (std::expected and std::vector moved through channels). The
    # normal tree, whose sources compile alone, keeps both warnings.
    set_source_files_properties(${unity} TARGET_DIRECTORY ${target} PROPERTIES
                                COMPILE_OPTIONS "-Wno-subobject-linkage;-Wno-maybe-uninitialized")
  endif()
endfunction()
function(kivo_unity_groups)
  if(NOT KIVO_UNITY)
    return()
  endif()
  _kivo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(manifest "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(src IN LISTS sources)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      # Generated sources, and sources with settings of their own, compile alone.
      set(own OFF)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION GENERATED)
        get_source_file_property(value ${path} DIRECTORY ${dir} ${property})
        if(value)
          set(own ON)
        endif()
      endforeach()
      if(NOT own AND EXISTS ${path})
        list(APPEND files ${path})
      endif()
    endforeach()
    list(LENGTH files n)
    if(n GREATER 1)
      string(APPEND manifest "${target}\t${dir}\t${files}\n")
    endif()
  endforeach()
  set(in ${PROJECT_BINARY_DIR}/unity/groups.txt)
  set(out ${PROJECT_BINARY_DIR}/unity/groups.cmake)
  file(WRITE ${in} "${manifest}")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py
                          ${in} ${out} ${PROJECT_BINARY_DIR}/unity ${KIVO_UNITY_GROUP_SIZE}
                  COMMAND_ERROR_IS_FATAL ANY)
  include(${out})
endfunction()

# KIVO_OPTIMISED_FOLDERS: every target defined under those folders compiles
# at -O1; its options come after the build type's flags, so they win. With the
# sanitizers' checks in them, clang's -O1 still leaves many of Eigen's small
# functions called, and such a call goes to whichever copy the linker kept,
# often an unoptimised one from a -O0 object of the same program: Eigen's
# functions it asks to inline are always inlined there.
set(kivo_optimised_definitions "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kivo_optimised_definitions "EIGEN_STRONG_INLINE=inline __attribute__((always_inline))")
endif()
function(kivo_optimised_folders)
  foreach(folder IN LISTS KIVO_OPTIMISED_FOLDERS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "KIVO_OPTIMISED_FOLDERS: '${folder}' is no folder of this tree")
    endif()
    _kivo_collect_targets(${PROJECT_SOURCE_DIR}/${folder} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        target_compile_options(${target} PRIVATE -O1)
        target_compile_definitions(${target} PRIVATE ${kivo_optimised_definitions})
      endif()
    endforeach()
  endforeach()
endfunction()

# Precompiled headers (KIVO_PCH, clang trees): the test programs parse GoogleTest's header once
# per tree. Only a header every source of a program includes already goes in, so no source sees
# a name it did not see before (a header added to a source can change which function an
# unqualified call finds: a wider shared header broke the build of a library that way). g++
# gains little from them (loading its large precompiled files costs about what parsing saves),
# so the product tree and the ThreadSanitizer tree parse as before.
# _kivo_common_includes(<target> <out>): the <...> headers every C++ source of the target
# includes, in the order the first source includes them (Python's first, as it requires).
function(_kivo_common_includes target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(common "")
  set(first ON)
  set(n 0)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    if(path MATCHES "/unity/[^/]+\\.cpp$" OR NOT EXISTS ${path})
      continue()  # joined or generated: its sources count
    endif()
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<[^>]+>")
    set(found "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*(<[^>]+>).*" "\\1" header "${line}")
      list(APPEND found ${header})
    endforeach()
    if(first)
      set(common ${found})
      set(first OFF)
    else()
      set(kept "")
      foreach(header IN LISTS common)
        if(header IN_LIST found)
          list(APPEND kept ${header})
        endif()
      endforeach()
      set(common ${kept})
    endif()
    math(EXPR n "${n} + 1")
  endforeach()
  foreach(python <pybind11/embed.h> <pybind11/pybind11.h> <Python.h>)
    if(python IN_LIST common)
      list(REMOVE_ITEM common ${python})
      list(PREPEND common ${python})
    endif()
  endforeach()
  set(${out} ${common} PARENT_SCOPE)
endfunction()
function(kivo_precompiled_headers)
  if(NOT KIVO_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(programs GLOBAL PROPERTY KIVO_TEST_PROGRAMS)
  _kivo_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    _kivo_common_includes(${target} headers)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(type STREQUAL "EXECUTABLE" AND target IN_LIST programs AND "<gtest/gtest.h>" IN_LIST headers
       AND NOT headers MATCHES "Python|pybind11")
      # GoogleTest's header, first in every test source, is shared by all test programs
      # compiled alike (clang refuses a header built at another optimisation level).
      set(donor kivo_pch_gtest)
      if("-O1" IN_LIST options)
        set(donor kivo_pch_gtest_O1)
      endif()
      if(NOT TARGET ${donor})
        set(main ${PROJECT_BINARY_DIR}/generated/pch/main.cpp)
        file(WRITE ${main} "int main() { return 0; }\n")
        add_executable(${donor} EXCLUDE_FROM_ALL ${main})
        kivo_target_defaults(${donor})
        target_link_libraries(${donor} PRIVATE GTest::gtest)
        if(donor MATCHES "_O1$")
          target_compile_options(${donor} PRIVATE -O1)
          target_compile_definitions(${donor} PRIVATE ${kivo_optimised_definitions})
        endif()
        target_precompile_headers(${donor} PRIVATE <gtest/gtest.h>)
        _kivo_pch_cacheable(${donor})
      endif()
      target_precompile_headers(${target} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()
# A header taken from the compiler cache is older than the files it was built from: without
# their times in it, clang still accepts it (the cache's key covers their contents).
function(_kivo_pch_cacheable target)
  target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
endfunction()

# kivo_families_with(<out> <folder> <file>): the device families of the list
# in sdk/devices/CMakeLists.txt, in its order, that have <file> under <folder>
# ("<family>" in <file> stands for each family's name). A layer above the
# families generates its family list from these (python/: its binding files;
# sdk/execute/: the families' executor rows).
function(kivo_families_with out folder file)
  get_property(families GLOBAL PROPERTY KIVO_FAMILIES)
  set(found "")
  foreach(family ${families})
    string(REPLACE "<family>" "${family}" name "${file}")
    if(EXISTS ${folder}/${name})
      list(APPEND found ${family})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
