# One precompiled header of JUCE's module headers, built once per build directory and reused by
# every target of the project's own code that sees JUCE: reading those headers is most of the
# compile time of each such file. Targets are picked up by themselves (halvexon_use_juce_pch,
# called once at the end of the top-level CMakeLists.txt), so adding a source or a test stays a
# one-line change. A target sets the property HALVEXON_NO_PCH to stay out.
#
# With clang a file loads only what it uses of the header; GCC maps the whole header (some
# 280 MB) into every file, which still costs far less than reading JUCE's headers again. GCC
# uses a precompiled header only where the code model, the sanitizer and every macro the header
# looks at are as when it was made (the optimisation level and macros of the project's own
# may differ), and otherwise silently reads the headers again: -Winvalid-pch makes that a
# warning.
option(HALVEXON_PCH "Precompile JUCE's headers once for the project's targets" ON)
if(HALVEXON_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(halvexon_warnings INTERFACE -Winvalid-pch)
endif()

# The module headers that most of the project's files include. The rest (dsp, audio_devices,
# gui_extra) are read as usual by the few files that include them.
set(HALVEXON_PCH_HEADERS
    <juce_core/juce_core.h>
    <juce_events/juce_events.h>
    <juce_data_structures/juce_data_structures.h>
    <juce_graphics/juce_graphics.h>
    <juce_gui_basics/juce_gui_basics.h>
    <juce_audio_basics/juce_audio_basics.h>
    <juce_audio_formats/juce_audio_formats.h>
    <juce_audio_processors/juce_audio_processors.h>)

# Whether a target's compilation sees juce_modules' usage requirements (through its own link
# libraries and their interface link libraries, not through link-only dependencies).
function(halvexon_sees_juce target result)
    set(seen "")
    set(queue "${target}")
    set(found FALSE)
    set(first TRUE)
    while(queue AND NOT found)
        list(POP_FRONT queue current)
        if(current IN_LIST seen OR NOT TARGET "${current}")
            continue()
        endif()
        list(APPEND seen "${current}")
        if(current STREQUAL "juce_modules")
            set(found TRUE)
            break()
        endif()
        get_target_property(imported "${current}" IMPORTED)
        if(first)
            get_target_property(libraries "${current}" LINK_LIBRARIES)
            set(first FALSE)
        elseif(imported)
            continue()
        else()
            get_target_property(libraries "${current}" INTERFACE_LINK_LIBRARIES)
        endif()
        foreach(library IN LISTS libraries)
            if(library AND NOT library MATCHES "LINK_ONLY|^-|\\$<")
                list(APPEND queue "${library}")
            endif()
        endforeach()
    endwhile()
    set(${result} ${found} PARENT_SCOPE)
endfunction()

function(halvexon_collect_targets directory result)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(child IN LISTS children)
        halvexon_collect_targets("${child}" child_targets)
        list(APPEND targets ${child_targets})
    endforeach()
    set(${result} ${targets} PARENT_SCOPE)
endfunction()

# Gives the shared precompiled header to every target of the project's own code (the ones
# halvexon_target set up) whose files see JUCE's headers.
function(halvexon_use_juce_pch)
    if(NOT HALVEXON_PCH)
        return()
    endif()

    # The header is compiled with exactly the flags of the project's own targets: once for
    # libraries (position-independent code) and once for executables (position-independent
    # executables), since a precompiled header serves only the code model it was made for.
    add_library(halvexon_juce_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch/PrecompiledJuce.cpp")
    add_library(halvexon_juce_pch_exe OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch/PrecompiledJuce.cpp")
    set_target_properties(halvexon_juce_pch_exe PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(halvexon_juce_pch_exe PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    foreach(pch halvexon_juce_pch halvexon_juce_pch_exe)
        halvexon_target(${pch})
        # JUCE's usage requirements without linking the library: the header need not wait for it.
        target_compile_definitions(${pch} PRIVATE $<TARGET_PROPERTY:juce_modules,INTERFACE_COMPILE_DEFINITIONS>)
        target_include_directories(${pch} SYSTEM PRIVATE $<TARGET_PROPERTY:juce_modules,INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_features(${pch} PRIVATE cxx_std_17)
        target_precompile_headers(${pch} PRIVATE ${HALVEXON_PCH_HEADERS})
    endforeach()

    halvexon_collect_targets("${PROJECT_SOURCE_DIR}" targets)
    set(users "")
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
           OR target MATCHES "^halvexon_juce_pch")
            continue()
        endif()
        get_target_property(opted_out ${target} HALVEXON_NO_PCH)
        get_target_property(libraries ${target} LINK_LIBRARIES)
        if(opted_out OR NOT "halvexon_warnings" IN_LIST libraries)
            continue()
        endif()
        # A target that adds a sanitizer of its own (in an ordinary build) cannot use the header.
        get_target_property(options ${target} COMPILE_OPTIONS)
        if(options MATCHES "-fsanitize=")
            continue()
        endif()
        halvexon_sees_juce(${target} sees_juce)
        if(sees_juce)
            if(type STREQUAL "EXECUTABLE")
                target_precompile_headers(${target} REUSE_FROM halvexon_juce_pch_exe)
            else()
                target_precompile_headers(${target} REUSE_FROM halvexon_juce_pch)
            endif()
            list(APPEND users ${target})
        endif()
    endforeach()
    list(LENGTH users count)
    message(STATUS "JUCE's headers precompiled once for ${count} targets")
endfunction()
