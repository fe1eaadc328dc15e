# JUCE's modules, compiled once into one static library that the plug-in, the tests and
# every tool link. JUCE ships its modules as interface libraries that add their sources to
# whatever links them; linking them privately here compiles each module exactly once.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)

# Patched copies of a few of JUCE's plug-in wrapper files (see JucePatches.cmake).
include(JucePatches)

add_library(juce_modules STATIC)
set_target_properties(juce_modules PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

target_link_libraries(juce_modules
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_formats
        juce::juce_audio_devices
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
        juce::juce_recommended_config_flags
    PUBLIC
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

set(HALVEXON_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    # The host stand-in loads the plug-in through JUCE's own hosting classes.
    JUCE_PLUGINHOST_VST3=1
    JUCE_PLUGINHOST_LV2=1)
if(HALVEXON_LOG_ASSERTIONS)
    list(APPEND HALVEXON_JUCE_DEFINITIONS JUCE_LOG_ASSERTIONS=1)
endif()

target_compile_definitions(juce_modules PUBLIC ${HALVEXON_JUCE_DEFINITIONS})

# Re-export what the modules' own definitions and include paths are, so that code including
# JUCE's headers sees the same configuration the library was built with.
target_compile_definitions(juce_modules INTERFACE
    $<TARGET_PROPERTY:juce_modules,COMPILE_DEFINITIONS>)
target_include_directories(juce_modules SYSTEM INTERFACE
    $<TARGET_PROPERTY:juce_modules,INCLUDE_DIRECTORIES>)
target_compile_features(juce_modules PUBLIC cxx_std_17)
# JUCE's own sources are not ours to warn about.
target_compile_options(juce_modules PRIVATE -w)
# Under AddressSanitizer the project's code is instrumented and JUCE is not (ASan needs no more:
# its allocator and its checks of memory functions serve uninstrumented code too, and a leak is
# found whoever allocated it), which halves what the build spends on JUCE. ThreadSanitizer must
# see every synchronisation, so there JUCE stays instrumented.
if(HALVEXON_SANITIZE STREQUAL "address")
    target_compile_options(juce_modules PRIVATE -fno-sanitize=address)
    if(HALVEXON_FUZZ)
        target_compile_options(juce_modules PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
endif()

# The modules' own link requirements (ALSA, X11 bits, pthread, dl, freetype...).
foreach(pkg alsa freetype2)
    pkg_check_modules(HALVEXON_PKG_${pkg} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(juce_modules PUBLIC PkgConfig::HALVEXON_PKG_${pkg})
endforeach()
find_package(Threads REQUIRED)
target_link_libraries(juce_modules PUBLIC Threads::Threads ${CMAKE_DL_LIBS} rt)
