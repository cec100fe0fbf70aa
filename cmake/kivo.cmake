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
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the new/delete pair of a coroutine frame (GCC bug 109224) or of a replaced
    # allocator (bug 103993) for mismatched once inlined; clang and ASan still check them.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(ARG_CONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # g++ leaves sign changes out of -Wconversion in C++; clang's includes them.
      target_compile_options(${target} PRIVATE -Wno-sign-conversion)
    endif()
  endif()
endfunction()

# kivo_false_maybe_uninitialized(<target>...): g++ 12 takes a std::expected or std::optional
# moved out of a channel or a coroutine for uninitialised once inlined (GCC bug 80635,
# https://gcc.gnu.org/bugzilla/show_bug.cgi?id=80635). The one way such a false report is
# silenced: for the targets that show it, g++ only; clang and the sanitizers still check.
function(kivo_false_maybe_uninitialized)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endforeach()
  endif()
endfunction()

# kivo_add_test(<name> [NO_THREADS | THREADS <source>...] [EACH_CASE] SOURCES ... LIBS ...
# [TIMEOUT s]): one gtest binary registered with ctest as one test that runs all its cases in
# one process: a sanitized process costs more to start and end than most cases take.
# EACH_CASE: the program forks a process of its own for each case (base/testing/test_main.cpp),
# so that a case that crashes leaves every other case run and reported.
# THREADS names the sources whose tests start threads (NO_THREADS: none; neither: all of them):
# the ThreadSanitizer tree builds the program from those alone, and in the other trees a test
# of any other source fails if it starts a thread (base/testing/test_main.cpp); there the
# marked and the other cases run as two processes, so a marked case's thread cannot hide one
# that an unmarked case starts after it.
function(kivo_add_test name)
  cmake_parse_arguments(ARG "NO_THREADS;EACH_CASE" "TIMEOUT" "SOURCES;LIBS;THREADS" ${ARGN})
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
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(KIVO_ASAN)
    # Unoptimised and checked on every access, the solvers' tests run several
    # times slower there; the bound only catches a hang.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  set(each_case "")
  if(ARG_EACH_CASE)
    set(each_case "KIVO_TEST_EACH_CASE=1")
  endif()
  if(KIVO_TSAN OR threaded STREQUAL ARG_SOURCES OR NOT threaded)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    set(env ${each_case})
    if(NOT KIVO_TSAN AND NOT threaded)
      # Nothing may start a thread.
      list(APPEND env "KIVO_THREADED_SOURCES=")
    endif()
    if(env)
      set_property(TEST ${name} PROPERTY ENVIRONMENT ${env})
    endif()
  else()
    list(JOIN threaded ":" threaded)
    foreach(part threaded single)
      add_test(NAME ${name}.${part} COMMAND ${name})
      set_tests_properties(${name}.${part} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
      set_property(TEST ${name}.${part} PROPERTY ENVIRONMENT
                   "KIVO_THREADED_SOURCES=${threaded}" "KIVO_TEST_PART=${part}" ${each_case})
    endforeach()
  endif()
endfunction()

# kivo_test_program(<target>...): programs that only the C++ tests build or start, left out
# of the `product` target.
function(kivo_test_program)
  set_property(GLOBAL APPEND PROPERTY KIVO_TEST_PROGRAMS ${ARGN})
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
if(BUILD_TESTING)
  add_library(kivo_test_main STATIC EXCLUDE_FROM_ALL
              ${PROJECT_SOURCE_DIR}/base/testing/test_main.cpp)
  kivo_target_defaults(kivo_test_main)
  target_link_libraries(kivo_test_main PUBLIC GTest::gtest)
  target_include_directories(kivo_test_main PRIVATE ${PROJECT_SOURCE_DIR})
endif()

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

# _kivo_collect_targets(<dir> <out>): every target defined in <dir> and the folders below it.
function(_kivo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kivo_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
# kivo_families_with(<out> <folder> <file>): the device families of the list
# in sdk/families/CMakeLists.txt, in its order, that have <file> under <folder>
# ("<family>" in <file> stands for each family's name). A layer above the
# families generates its family list from these (python/: its binding files;
# sdk/executor_registry/: the families' executor rows).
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
