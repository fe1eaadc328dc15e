# Steps of the installation that run at install time (included by the install script; see
# Install.cmake). Paths in the manifest are those of the installed system: the prefix and below,
# without DESTDIR.

cmake_policy(VERSION 3.25)

# The prefix as the base of the paths below it: empty for "/".
function(_halvexon_install_base out)
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    if(NOT prefix STREQUAL "" AND NOT IS_ABSOLUTE "${prefix}")
        message(FATAL_ERROR "Installation needs an absolute prefix, not \"${prefix}\"")
    endif()
    string(REGEX REPLACE "/+$" "" prefix "${prefix}")
    set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

# First step: notes which of the shared folders do not exist yet, and which of them an earlier
# installation into the same place created (its manifest says so), so that installing again
# over it keeps them on the list.
#
# A staged installation (DESTDIR set: the tree a package is built from) claims none of them:
# what exists in the staging tree says nothing of the machine the package goes to, where
# /usr/bin, /usr/lib/lv2 or the icon theme's folders are there before the package and shared
# with everything else. The folders that belong to the system alone (the bundles, lib/zelvorin,
# lib/halvexon) are on the manifest all the same.
function(halvexon_install_begin manifest_path shared_dirs)
    _halvexon_install_base(base)
    set(created "")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
        set(HALVEXON_INSTALL_CREATED_DIRS "" PARENT_SCOPE)
        return()
    endif()
    set(shared "")
    foreach(dir IN LISTS shared_dirs)
        list(APPEND shared "${base}/${dir}")
        if(NOT IS_DIRECTORY "$ENV{DESTDIR}${base}/${dir}")
            list(APPEND created "${base}/${dir}")
        endif()
    endforeach()

    set(previous "$ENV{DESTDIR}${base}/${manifest_path}")
    if(EXISTS "${previous}")
        file(STRINGS "${previous}" lines REGEX "^dir /")
        foreach(line IN LISTS lines)
            string(SUBSTRING "${line}" 4 -1 dir)
            if(dir IN_LIST shared)
                list(APPEND created "${dir}")
            endif()
        endforeach()
    endif()
    set(HALVEXON_INSTALL_CREATED_DIRS "${created}" PARENT_SCOPE)
endfunction()

# A desktop entry, written from its template with the prefix filled in and installed into
# FOLDER (relative to the prefix). A macro: the installed file joins the run's list of files.
macro(halvexon_install_desktop_entry template stage folder)
    _halvexon_install_base(HALVEXON_PREFIX)
    get_filename_component(_halvexon_entry "${template}" NAME)
    string(REGEX REPLACE "\\.in$" "" _halvexon_entry "${_halvexon_entry}")
    # A stage of its own per destination, so that installs into two DESTDIRs at once (the
    # install tests run side by side) never write the same file.
    string(MD5 _halvexon_stage_key "$ENV{DESTDIR}|${HALVEXON_PREFIX}")
    configure_file("${template}" "${stage}/${_halvexon_stage_key}/${_halvexon_entry}" @ONLY)
    file(INSTALL DESTINATION "${HALVEXON_PREFIX}/${folder}" TYPE FILE FILES "${stage}/${_halvexon_stage_key}/${_halvexon_entry}")
endmacro()

# Last step: writes the manifest. Lists every file this run installed (the manifest included;
# the run's list names them without DESTDIR, as the manifest does),
# every folder below a shared folder on the way to one of them, and the shared folders this run
# created; folders deepest first.
function(halvexon_install_finish manifest_path shared_dirs)
    _halvexon_install_base(base)
    set(destdir "$ENV{DESTDIR}")
    set(manifest "${base}/${manifest_path}")

    set(shared "")
    foreach(dir IN LISTS shared_dirs)
        list(APPEND shared "${base}/${dir}")
    endforeach()

    set(installed ${CMAKE_INSTALL_MANIFEST_FILES} "${manifest}")
    list(REMOVE_DUPLICATES installed)
    set(files "")
    set(dirs "")
    foreach(file IN LISTS installed)
        string(REGEX REPLACE "//+" "/" file "${file}")
        string(FIND "${file}" "${base}/" at)
        if(NOT at EQUAL 0)
            message(FATAL_ERROR "Installed outside the prefix: ${file}")
        endif()
        list(APPEND files "${file}")

        get_filename_component(parent "${file}" DIRECTORY)
        while(NOT parent STREQUAL base AND NOT parent STREQUAL "/" AND NOT parent IN_LIST shared)
            list(APPEND dirs "${parent}")
            get_filename_component(parent "${parent}" DIRECTORY)
        endwhile()
    endforeach()
    foreach(dir IN LISTS HALVEXON_INSTALL_CREATED_DIRS)
        if(IS_DIRECTORY "${destdir}${dir}")
            list(APPEND dirs "${dir}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES dirs)

    # Deepest first: sorted on 100 minus the depth, zero-padded.
    set(keyed "")
    foreach(dir IN LISTS dirs)
        string(REGEX MATCHALL "/" slashes "${dir}")
        list(LENGTH slashes depth)
        math(EXPR key "100 - ${depth}")
        string(LENGTH "${key}" key_length)
        if(key_length LESS 2)
            set(key "0${key}")
        endif()
        list(APPEND keyed "${key}|${dir}")
    endforeach()
    list(SORT keyed)

    set(prefix_line "${base}")
    if(prefix_line STREQUAL "")
        set(prefix_line "/")
    endif()
    set(text "# Written by the installation: what it put in place, for uninstall.sh.\nprefix ${prefix_line}\n")
    foreach(file IN LISTS files)
        string(APPEND text "file ${file}\n")
    endforeach()
    foreach(entry IN LISTS keyed)
        string(REGEX REPLACE "^[0-9]+\\|" "" dir "${entry}")
        string(APPEND text "dir ${dir}\n")
    endforeach()

    message(STATUS "Installing: ${destdir}${manifest}")
    file(WRITE "${destdir}${manifest}" "${text}")
    file(CHMOD "${destdir}${manifest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${manifest}" PARENT_SCOPE)
endfunction()
