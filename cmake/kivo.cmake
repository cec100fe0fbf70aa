# Shared warning set; third-party headers come in as SYSTEM includes.
set(KIVO_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wold-style-cast -Wcast-align -Wimplicit-fallthrough=5 -Wduplicated-cond
    -Wduplicated-branches -Wlogical-op -Wformat=2 -Wsuggest-override -Wextra-semi -Werror)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Other compilers (clang for the fuzz targets) warn without failing: the
  # g++ build is the one held to the full set.
  set(KIVO_WARNINGS -Wall -Wextra)
endif()

# kivo_target_defaults(<target> [CONVERSION]): warnings, include root.
function(kivo_target_defaults target)
  cmake_parse_arguments(ARG "CONVERSION" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS})
  if(ARG_CONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion)
  endif()
endfunction()

# kivo_add_test(<name> [WHOLE] SOURCES ... LIBS ...): one gtest binary registered with ctest,
# each test case on its own; WHOLE registers the binary as one test, so that suite-wide
# fixtures (an expensive run shared by many checks) run once.
function(kivo_add_test name)
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kivo_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Shared test support (base/testing/) is header-only, reached from the include root.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(KIVO_ASAN)
    # The sanitizers change g++ 12's inlining enough for false reports on
    # std::regex's function state and Asio's coroutine frames in test code;
    # ASan and UBSan check both for real at run time.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
