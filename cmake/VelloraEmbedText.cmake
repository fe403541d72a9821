# Embeds a text file in C++ as a constant, at build time:
#   cmake -DINPUT=file -DOUTPUT=header -DSYMBOL=name -P VelloraEmbedText.cmake
# writes `inline constexpr const char* name = R"...(<the file>)...";` into the header.
# vellora_embed_text(TARGET input symbol) adds such a header, rebuilt whenever the file changes,
# to TARGET's sources and include path.
if(CMAKE_SCRIPT_MODE_FILE)
    file(READ "${INPUT}" text)
    set(delimiter "vellora_embedded")
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
    endif()
    file(WRITE "${OUTPUT}.new" "// Made from ${INPUT} by VelloraEmbedText.cmake; do not edit.\n#pragma once\n\ninline constexpr const char* ${SYMBOL} = R\"${delimiter}(${text})${delimiter}\";\n")
    file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUTPUT}.new")
    return()
endif()

function(vellora_embed_text target input symbol)
    get_filename_component(name "${input}" NAME)
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/embedded/${target}")
    set(output "${folder}/${name}.h")
    add_custom_command(OUTPUT "${output}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
                -P ${PROJECT_SOURCE_DIR}/cmake/VelloraEmbedText.cmake
        DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/VelloraEmbedText.cmake
        COMMENT "Embedding ${name}")
    target_sources(${target} PRIVATE "${output}")
    target_include_directories(${target} PRIVATE "${folder}")
endfunction()
