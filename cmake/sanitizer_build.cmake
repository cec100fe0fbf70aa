# The sanitizer trees' build (KIVO_SANITIZER_BUILD, set by their presets): what makes
# an instrumented tree's tests quicker to run, none of it in the product tree.
#
# A tree built without optimisation may still optimise the numeric solvers,
# whose tests would otherwise run many times longer than they take to build.
set(KIVO_OPTIMISED_FOLDERS "" CACHE STRING
    "Folders (from the source root) whose targets compile at -O1 whatever the build type")

# Every target defined under KIVO_OPTIMISED_FOLDERS compiles at -O1; its options come
# after the build type's flags, so they win. With the sanitizers' checks in them,
# clang's -O1 still leaves many of Eigen's small functions called, and such a call goes
# to whichever copy the linker kept, often an unoptimised one from a -O0 object of the
# same program: Eigen's functions it asks to inline are always inlined there.
function(_kivo_optimised_folders)
  foreach(folder IN LISTS KIVO_OPTIMISED_FOLDERS)
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "KIVO_OPTIMISED_FOLDERS: '${folder}' is no folder of this tree")
    endif()
    _kivo_collect_targets(${PROJECT_SOURCE_DIR}/${folder} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT type STREQUAL "UTILITY")
        target_compile_options(${target} PRIVATE -O1)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
          target_compile_definitions(${target} PRIVATE
                                     "EIGEN_STRONG_INLINE=inline __attribute__((always_inline))")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# Acts on the targets every folder defined: at the end of the top directory.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kivo_optimised_folders)
