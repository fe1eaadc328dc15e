# Patched copies of three files of JUCE's plug-in wrappers. JUCE itself stays Debian's
# (${JUCE_MODULES_DIR}); at configure time each file below is copied from there into
# <build>/juce-patched/ under the same relative path (line endings normalised), the patches of
# cmake/juce-patches/ are applied to the copy with `patch`, and the plug-in's wrapper targets
# compile the copies instead of the originals. cmake/juce-patches/README.md says what each
# patch changes and why. A patch that no longer applies stops the configure step: these are
# written against Debian's JUCE 7.0.5.

set(HALVEXON_JUCE_PATCH_DIR "${CMAKE_CURRENT_LIST_DIR}/juce-patches")
set(HALVEXON_JUCE_PATCHED_DIR "${PROJECT_BINARY_DIR}/juce-patched")

find_program(HALVEXON_PATCH_PROGRAM patch)
if(NOT HALVEXON_PATCH_PROGRAM)
    message(FATAL_ERROR "The 'patch' program is needed to prepare the patched JUCE wrapper files (Debian package 'patch').")
endif()

# halvexon_patch_juce_file(<path below the modules folder> <patch file>...)
function(halvexon_patch_juce_file relative_path)
    set(original "${JUCE_MODULES_DIR}/${relative_path}")
    set(work_dir "${PROJECT_BINARY_DIR}/juce-patched-work")
    set(work "${work_dir}/${relative_path}")
    set(result "${HALVEXON_JUCE_PATCHED_DIR}/${relative_path}")

    if(NOT EXISTS "${original}")
        message(FATAL_ERROR "JUCE file to patch not found: ${original}")
    endif()

    file(READ "${original}" text)
    string(REPLACE "\r\n" "\n" text "${text}")
    file(REMOVE_RECURSE "${work_dir}")
    file(WRITE "${work}" "${text}")
    set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")

    foreach(patch_name IN LISTS ARGN)
        set(patch_file "${HALVEXON_JUCE_PATCH_DIR}/${patch_name}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_file}")
        execute_process(
            COMMAND "${HALVEXON_PATCH_PROGRAM}" --batch --forward --silent --no-backup-if-mismatch
                    --reject-file=- -p1 -d "${work_dir}" -i "${patch_file}"
            RESULT_VARIABLE status
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "${patch_name} does not apply to ${original}:\n${output}")
        endif()
    endforeach()

    # Only a changed result touches the copy, so a re-configure does not rebuild the wrappers.
    get_filename_component(result_dir "${result}" DIRECTORY)
    file(MAKE_DIRECTORY "${result_dir}")
    file(COPY_FILE "${work}" "${result}" ONLY_IF_DIFFERENT)
    file(REMOVE_RECURSE "${work_dir}")
endfunction()

halvexon_patch_juce_file(juce_audio_processors/format_types/juce_VST3Common.h
    vst3-channel-mapping-by-reference.patch)
halvexon_patch_juce_file(juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp
    vst3-wrapper-state-restore.patch)
halvexon_patch_juce_file(juce_audio_plugin_client/LV2/juce_LV2_Client.cpp
    lv2-client-turtle.patch
    lv2-client-state-restore.patch
    lv2-client-host-values.patch)

# The wrappers' translation units, unchanged: each includes its wrapper by a relative path, so
# the copy next to the patched wrapper compiles the patched one.
foreach(kind VST3 LV2)
    configure_file("${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_${kind}.cpp"
        "${HALVEXON_JUCE_PATCHED_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_${kind}.cpp" COPYONLY)
endforeach()

# halvexon_use_patched_juce_wrappers(<plug-in target>): after juce_add_plugin, makes the plug-in's
# wrapper targets compile the patched copies.
function(halvexon_use_patched_juce_wrappers plugin_target)
    # Every format's wrapper library lists the translation units of all formats (each compiles
    # to nothing outside its own format); swap the VST3 and LV2 ones for the copies.
    foreach(library juce_audio_plugin_client_VST3 juce_audio_plugin_client_LV2)
        if(NOT TARGET ${library})
            continue()
        endif()
        get_target_property(sources ${library} INTERFACE_SOURCES)
        set(swapped 0)
        set(new_sources)
        foreach(source IN LISTS sources)
            foreach(kind VST3 LV2)
                set(unit "juce_audio_plugin_client/juce_audio_plugin_client_${kind}.cpp")
                if(source STREQUAL "${JUCE_MODULES_DIR}/${unit}")
                    set(source "${HALVEXON_JUCE_PATCHED_DIR}/${unit}")
                    math(EXPR swapped "${swapped} + 1")
                endif()
            endforeach()
            list(APPEND new_sources "${source}")
        endforeach()
        # A second plug-in target finds the units swapped already.
        if(swapped EQUAL 0 AND "${sources}" MATCHES "juce-patched/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
            continue()
        endif()
        if(NOT swapped EQUAL 2)
            message(FATAL_ERROR "${library}: expected the VST3 and LV2 wrapper units among its sources, found ${swapped}: ${sources}")
        endif()
        set_property(TARGET ${library} PROPERTY INTERFACE_SOURCES "${new_sources}")
    endforeach()

    # The patched juce_VST3Common.h is found ahead of Debian's: the VST3 wrapper includes it
    # through the module path.
    if(TARGET ${plugin_target}_VST3)
        target_include_directories(${plugin_target}_VST3 BEFORE PRIVATE "${HALVEXON_JUCE_PATCHED_DIR}")
    endif()
endfunction()
