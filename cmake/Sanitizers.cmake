# Sanitizer and fuzzing flags, applied to every target of the build (JUCE's modules, the
# plug-in bundles and their build-time helpers included): a sanitizer build is a build
# directory of its own, configured with clang.
#
#   HALVEXON_SANITIZE=address   AddressSanitizer everywhere, UBSan on the project's own code (no
#                               recovery: the first report fails the run)
#   HALVEXON_SANITIZE=thread    ThreadSanitizer
#   HALVEXON_FUZZ=ON            also coverage for libFuzzer on the project's libraries (with
#                               address), and the fuzz/ targets
if(HALVEXON_SANITIZE STREQUAL "ON")
    set(HALVEXON_SANITIZE address CACHE STRING "Sanitizer build: empty, address or thread" FORCE)
elseif(HALVEXON_SANITIZE STREQUAL "OFF")
    set(HALVEXON_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread" FORCE)
endif()

if(NOT HALVEXON_SANITIZE STREQUAL "" AND NOT HALVEXON_SANITIZE MATCHES "^(address|thread)$")
    message(FATAL_ERROR "HALVEXON_SANITIZE must be empty, address or thread, not '${HALVEXON_SANITIZE}'")
endif()

if(HALVEXON_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "HALVEXON_FUZZ needs clang (configure with CC=clang CXX=clang++)")
    endif()
    if(NOT HALVEXON_SANITIZE STREQUAL "address")
        message(FATAL_ERROR "HALVEXON_FUZZ needs HALVEXON_SANITIZE=address")
    endif()
endif()

if(HALVEXON_SANITIZE)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(WARNING "HALVEXON_SANITIZE is meant for clang; ${CMAKE_CXX_COMPILER_ID} may order evaluation differently")
    endif()

    # Line tables are enough for the reports' stacks and cost far less than full debug info.
    set(halvexon_debug_info -g)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        set(halvexon_debug_info -gline-tables-only)
    endif()
    add_compile_options(-O1 ${halvexon_debug_info} -fno-omit-frame-pointer)

    # The sanitizer itself instruments everything. UBSan (with its cost in compile time) is for
    # the project's own code only: halvexon_target adds it (halvexon_sanitize, cmake/ProjectWarnings.cmake).
    if(HALVEXON_SANITIZE STREQUAL "address")
        add_compile_options(-fsanitize=address)
        add_link_options(-fsanitize=address,undefined)
        # HALVEXON_FUZZ: libFuzzer's coverage goes on the project's libraries, what the fuzz
        # targets read their inputs with (halvexon_target, cmake/ProjectWarnings.cmake).
    else()
        add_compile_options(-fsanitize=thread)
        add_link_options(-fsanitize=thread)
    endif()

    # The plug-in bundles are linked with --no-undefined, but a sanitized library leaves the
    # runtime's symbols to the executable that loads it (the host, the LV2 build helper). The
    # standard libraries come last on the link line, so this overrides it.
    string(APPEND CMAKE_C_STANDARD_LIBRARIES " -Wl,-z,undefs")
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -Wl,-z,undefs")
endif()
