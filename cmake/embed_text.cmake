# Files of the source tree embedded as text: each becomes a generated source
# in the build tree defining one `const std::string_view` with the file's
# bytes, unchanged.
#
# kivo_embed_text(<sources var> NAME <variable> FILE <data file> NAMESPACE <ns>
#                 HEADER <header declaring it>): adds the rule that writes
#                 the source (again whenever the data file changes) and
#                 appends its path to <sources var>.
# As a script (cmake -P, run by that rule): -DFILE= -DOUT= -DNAME=
#                 -DNAMESPACE= -DHEADER= write the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${FILE}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 32 bytes a line, each as a \x escape; the next escape's backslash ends a
  # hexadecimal escape, so no digit is ever swallowed.
  set(lines "")
  set(at 0)
  while(at LESS digits)
    string(SUBSTRING "${hex}" ${at} 64 chunk)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
    string(APPEND lines "    \"${chunk}\"\n")
    math(EXPR at "${at} + 64")
  endwhile()
  if(lines STREQUAL "")
    set(lines "    \"\"\n")
  endif()
  cmake_path(GET FILE FILENAME from)
  file(WRITE "${OUT}"
       "// Generated from ${from} by cmake/embed_text.cmake; do not edit.\n"
       "#include \"${HEADER}\"\n\n"
       "namespace ${NAMESPACE} {\n\n"
       "const std::string_view ${NAME}{\n${lines}    , ${size}};\n\n"
       "}  // namespace ${NAMESPACE}\n")
  return()
endif()

set(KIVO_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(kivo_embed_text sources)
  cmake_parse_arguments(ARG "" "NAME;FILE;NAMESPACE;HEADER" "" ${ARGN})
  cmake_path(ABSOLUTE_PATH ARG_FILE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
             OUTPUT_VARIABLE data)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFILE=${data} -DOUT=${out} -DNAME=${ARG_NAME}
            -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${ARG_HEADER} -P ${KIVO_EMBED_TEXT_SCRIPT}
    DEPENDS ${data} ${KIVO_EMBED_TEXT_SCRIPT}
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  set(${sources} ${${sources}} ${out} PARENT_SCOPE)
endfunction()
