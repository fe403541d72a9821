# JUCE's modules, compiled once into one static library that the app, the tests and the
# benchmarks all link. Its definitions and include folders travel to every dependant.
# JUCE's own web browser is left out (JUCE_WEB_BROWSER=0): the page runs in the view program
# (editor/view), the only target that links GTK and WebKit.

set(VELLORA_JUCE_DEFINITIONS
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=1
    JUCE_INCLUDE_FLAC_CODE=0
    JUCE_USE_OGGVORBIS=0
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

add_library(vellora_juce STATIC)
target_link_libraries(vellora_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_devices
        juce::juce_gui_extra
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
        PkgConfig::SYS_CODECS)


target_compile_definitions(vellora_juce PUBLIC ${VELLORA_JUCE_DEFINITIONS}
    INTERFACE $<TARGET_PROPERTY:vellora_juce,COMPILE_DEFINITIONS>)
target_include_directories(vellora_juce INTERFACE $<TARGET_PROPERTY:vellora_juce,INCLUDE_DIRECTORIES>)
set_target_properties(vellora_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# JUCE's FLAC reader left-shifts negative samples (well defined since C++20, and what every
# compiler does); the undefined-behaviour check would stop every decode in sanitized builds.
if(VELLORA_SANITIZE STREQUAL "address")
    set_source_files_properties(${JUCE_MODULES_DIR}/juce_audio_formats/juce_audio_formats.cpp
        TARGET_DIRECTORY vellora_juce PROPERTIES COMPILE_OPTIONS -fno-sanitize=shift-base)
endif()
