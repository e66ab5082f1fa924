# Writes a header holding the page scripts as string constants, so the
# scripts stay plain JavaScript files in the source tree.
# Inputs: OUTPUT, and SCRIPTS as a list of name=path pairs.
set(content "#pragma once\n\n#include <string_view>\n\nnamespace tavro::bridge::scripts {\n")
foreach(pair IN LISTS SCRIPTS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    file(READ "${path}" body)
    string(FIND "${body}" ")tavro_js\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${path} contains the raw string delimiter")
    endif()
    string(APPEND content "\ninline constexpr std::string_view ${name} = R\"tavro_js(${body})tavro_js\";\n")
endforeach()
string(APPEND content "\n} // namespace tavro::bridge::scripts\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
