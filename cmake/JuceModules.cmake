# JUCE's modules, compiled once into one static library that the plug-in, the tests and
# every tool link. JUCE ships its modules as interface libraries that add their sources to
# whatever links them; linking them privately here compiles each module exactly once.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)

# Patched copies of a few of JUCE's plug-in wrapper files (see JucePatches.cmake).
include(JucePatches)

# A sanitizer build that leaves JUCE uninstrumented (AddressSanitizer) may link the library of
# an ordinary Release build of this same source with the same compiler instead of compiling
# JUCE once more: HALVEXON_JUCE_LIBRARY names that build's libjuce_modules.a. The modules are
# then still configured here (their definitions, include paths and link requirements are the
# ones that library was built with), but not built.
set(HALVEXON_JUCE_LIBRARY "" CACHE FILEPATH
    "libjuce_modules.a of a Release build of this source with this compiler, linked instead of building JUCE (AddressSanitizer builds only)")
set(halvexon_juce_target juce_modules)
if(HALVEXON_JUCE_LIBRARY)
    if(NOT HALVEXON_SANITIZE STREQUAL "address")
        message(FATAL_ERROR "HALVEXON_JUCE_LIBRARY is for an AddressSanitizer build (HALVEXON_SANITIZE=address): "
                            "any other build compiles JUCE with its own flags")
    endif()
    if(NOT EXISTS "${HALVEXON_JUCE_LIBRARY}")
        message(FATAL_ERROR "HALVEXON_JUCE_LIBRARY: no such file: ${HALVEXON_JUCE_LIBRARY} (build the Release tree first)")
    endif()
    get_filename_component(halvexon_juce_tree "${HALVEXON_JUCE_LIBRARY}" DIRECTORY)
    if(NOT EXISTS "${halvexon_juce_tree}/CMakeCache.txt")
        message(FATAL_ERROR "HALVEXON_JUCE_LIBRARY must be the library in a build directory of this project: ${HALVEXON_JUCE_LIBRARY}")
    endif()
    load_cache("${halvexon_juce_tree}" READ_WITH_PREFIX halvexon_juce_tree_
        CMAKE_CXX_COMPILER CMAKE_BUILD_TYPE HALVEXON_SANITIZE HALVEXON_LOG_ASSERTIONS)
    # The compiler as each tree names it resolved to one file: a tree configured with
    # -DCMAKE_CXX_COMPILER=clang++ keeps the bare name in its cache.
    set(halvexon_juce_tree_compiler "${halvexon_juce_tree_CMAKE_CXX_COMPILER}")
    if(halvexon_juce_tree_compiler AND NOT IS_ABSOLUTE "${halvexon_juce_tree_compiler}")
        find_program(halvexon_juce_tree_compiler_path NAMES "${halvexon_juce_tree_compiler}" NO_CACHE)
        if(halvexon_juce_tree_compiler_path)
            set(halvexon_juce_tree_compiler "${halvexon_juce_tree_compiler_path}")
        endif()
    endif()
    file(REAL_PATH "${halvexon_juce_tree_compiler}" halvexon_juce_tree_compiler)
    file(REAL_PATH "${CMAKE_CXX_COMPILER}" halvexon_this_compiler)
    if(NOT "${halvexon_juce_tree_compiler}" STREQUAL "${halvexon_this_compiler}"
       OR NOT "${halvexon_juce_tree_CMAKE_BUILD_TYPE}" STREQUAL "Release"
       OR NOT "${halvexon_juce_tree_HALVEXON_SANITIZE}" STREQUAL ""
       OR NOT "${halvexon_juce_tree_HALVEXON_LOG_ASSERTIONS}" STREQUAL "${HALVEXON_LOG_ASSERTIONS}")
        message(FATAL_ERROR "HALVEXON_JUCE_LIBRARY: ${halvexon_juce_tree} is not an unsanitized Release build with "
                            "${CMAKE_CXX_COMPILER} and HALVEXON_LOG_ASSERTIONS=${HALVEXON_LOG_ASSERTIONS} "
                            "(it has ${halvexon_juce_tree_CMAKE_CXX_COMPILER}, build type '${halvexon_juce_tree_CMAKE_BUILD_TYPE}', "
                            "sanitizer '${halvexon_juce_tree_HALVEXON_SANITIZE}', HALVEXON_LOG_ASSERTIONS=${halvexon_juce_tree_HALVEXON_LOG_ASSERTIONS})")
    endif()
    set(halvexon_juce_target juce_modules_configuration)
endif()

add_library(${halvexon_juce_target} STATIC)
set_target_properties(${halvexon_juce_target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

target_link_libraries(${halvexon_juce_target}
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

target_compile_definitions(${halvexon_juce_target} PUBLIC ${HALVEXON_JUCE_DEFINITIONS})

# Re-export what the modules' own definitions and include paths are, so that code including
# JUCE's headers sees the same configuration the library was built with.
target_compile_definitions(${halvexon_juce_target} INTERFACE
    $<TARGET_PROPERTY:${halvexon_juce_target},COMPILE_DEFINITIONS>)
target_include_directories(${halvexon_juce_target} SYSTEM INTERFACE
    $<TARGET_PROPERTY:${halvexon_juce_target},INCLUDE_DIRECTORIES>)
target_compile_features(${halvexon_juce_target} PUBLIC cxx_std_17)
# JUCE's own sources are not ours to warn about.
target_compile_options(${halvexon_juce_target} PRIVATE -w)
# Under AddressSanitizer the project's code is instrumented and JUCE is not (ASan needs no more:
# its allocator and its checks of memory functions serve uninstrumented code too, and a leak is
# found whoever allocated it), which halves what the build spends on JUCE. ThreadSanitizer must
# see every synchronisation, so there JUCE stays instrumented.
if(HALVEXON_SANITIZE STREQUAL "address")
    target_compile_options(${halvexon_juce_target} PRIVATE -fno-sanitize=address)
    if(HALVEXON_FUZZ)
        target_compile_options(${halvexon_juce_target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
endif()

# Frame pointers kept: an AddressSanitizer build may link this library (HALVEXON_JUCE_LIBRARY),
# and its reports walk the stack by them, through JUCE's frames too.
target_compile_options(${halvexon_juce_target} PRIVATE -fno-omit-frame-pointer)

# The modules' own link requirements (ALSA, X11 bits, pthread, dl, freetype...).
foreach(pkg alsa freetype2)
    pkg_check_modules(HALVEXON_PKG_${pkg} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${halvexon_juce_target} PUBLIC PkgConfig::HALVEXON_PKG_${pkg})
endforeach()
find_package(Threads REQUIRED)
target_link_libraries(${halvexon_juce_target} PUBLIC Threads::Threads ${CMAKE_DL_LIBS} rt)

# The Release build's library in place of this build's own (see HALVEXON_JUCE_LIBRARY above):
# the same usage requirements, the library file from the other tree.
if(HALVEXON_JUCE_LIBRARY)
    set_target_properties(juce_modules_configuration PROPERTIES EXCLUDE_FROM_ALL ON)
    add_library(juce_modules STATIC IMPORTED GLOBAL)
    set_target_properties(juce_modules PROPERTIES IMPORTED_LOCATION "${HALVEXON_JUCE_LIBRARY}")
    target_compile_definitions(juce_modules INTERFACE
        $<TARGET_PROPERTY:juce_modules_configuration,INTERFACE_COMPILE_DEFINITIONS>)
    target_include_directories(juce_modules SYSTEM INTERFACE
        $<TARGET_PROPERTY:juce_modules_configuration,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_features(juce_modules INTERFACE cxx_std_17)
    target_link_libraries(juce_modules INTERFACE
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS PkgConfig::HALVEXON_PKG_alsa PkgConfig::HALVEXON_PKG_freetype2
        Threads::Threads ${CMAKE_DL_LIBS} rt)
    message(STATUS "JUCE's modules: ${HALVEXON_JUCE_LIBRARY} (not built here)")
endif()
