# Writes the page scripts into a header as raw string literals.
file(READ ${WEBAUTHN} webauthn)
file(READ ${RELAY} relay)
foreach(script webauthn relay)
    string(FIND "${${script}}" ")tavro_js\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${script}.js contains the raw string delimiter")
    endif()
endforeach()
file(WRITE ${OUTPUT}.tmp "#pragma once\n\nnamespace tavro::passkey::scripts {\n\n"
    "inline constexpr const char* webauthn = R\"tavro_js(${webauthn})tavro_js\";\n\n"
    "inline constexpr const char* relay = R\"tavro_js(${relay})tavro_js\";\n\n}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
