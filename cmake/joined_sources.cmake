# Joined sources (KIVO_JOINED_SOURCES; the sanitizer presets set it, and scripts/demo
# for the tree it configures): each target's sources compile in groups of up to
# KIVO_JOINED_GROUP_SIZE as one translation unit, which shares the headers and template
# instances they have in common. cmake/joined_groups.py picks the groups so that no file
# of a group sees a name another one keeps to itself, and writes each group's source
# into <build>/joined/. A tree for editing leaves it off: a change to one source then
# compiles that source alone.
set(KIVO_JOINED_GROUP_SIZE 8 CACHE STRING "Most sources in one joined translation unit")

# kivo_join_sources(<target> <dir> <joined source> <sources>...): called by the generated file.
function(kivo_join_sources target dir joined)
  target_sources(${target} PRIVATE ${joined})
  set_source_files_properties(${ARGN} DIRECTORY ${dir} PROPERTIES HEADER_FILE_ONLY ON)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A joined source is not the main file, so g++ takes the coroutine frames of
    # its internal functions for types of a header with internal members. The
    # product tree, whose sources compile alone, keeps the warning.
    set_source_files_properties(${joined} TARGET_DIRECTORY ${target} PROPERTIES
                                COMPILE_OPTIONS "-Wno-subobject-linkage")
  endif()
endfunction()
function(_kivo_joined_groups)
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
  set(in ${PROJECT_BINARY_DIR}/joined/groups.txt)
  set(out ${PROJECT_BINARY_DIR}/joined/groups.cmake)
  file(WRITE ${in} "${manifest}")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/joined_groups.py
                          ${in} ${out} ${PROJECT_BINARY_DIR}/joined ${KIVO_JOINED_GROUP_SIZE}
                  COMMAND_ERROR_IS_FATAL ANY)
  include(${out})
endfunction()

# Acts on the targets every folder defined: at the end of the top directory.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kivo_joined_groups)
if(BUILD_TESTING)
  # Joined translation units must mean what their sources mean alone.
  add_test(NAME joined_groups
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/joined_groups_test.py)
endif()
