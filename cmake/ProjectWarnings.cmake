# Warnings for the project's own targets. JUCE's headers come in as system includes,
# so they do not contribute.
add_library(halvexon_warnings INTERFACE)
target_compile_options(halvexon_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Wno-unused-parameter)

# Floating-point expressions are evaluated as written, never fused into multiply-adds behind
# the code's back: GCC does so in standard C++ mode, clang (the sanitizer builds) would fuse by
# default, and code paths that must agree to the bit (a kernel and its plain loop) would differ.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(halvexon_warnings INTERFACE -ffp-contract=off)
endif()

# The sanitizers themselves are global (cmake/Sanitizers.cmake); UBSan goes on the project's
# own targets only.
add_library(halvexon_sanitize INTERFACE)
if(HALVEXON_SANITIZE STREQUAL "address")
    target_compile_options(halvexon_sanitize INTERFACE -fsanitize=undefined -fno-sanitize-recover=all)
endif()

# Apply the project's flags to a target of its own code.
function(halvexon_target target)
    target_link_libraries(${target} PRIVATE halvexon_warnings halvexon_sanitize)
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    # A fuzzing build instruments the libraries for libFuzzer's coverage: the fuzz targets read
    # their inputs through them. Programs (the tests, the tools, a fuzz target's own few lines)
    # are left out, which spares the test stage the instrumentation's cost; so is the
    # precompiled header the programs share (a precompiled header serves only code compiled
    # with its flags).
    if(HALVEXON_FUZZ)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(STATIC|OBJECT|SHARED|MODULE)_LIBRARY$" AND NOT target STREQUAL "halvexon_juce_pch_exe")
            target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
    endif()
    # Nothing of the project's code is exported from a shared library or an executable unless it
    # says so: a plug-in loaded into a host that contains the same code (the host stand-in, the
    # tests) must keep calling its own copy.
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    # Sources compiled a few at a time as one file: each file of a batch would otherwise load
    # JUCE's precompiled header (some 4 s of processor time with GCC) and the project's own
    # headers again. The test programs set their own batches (tests/CMakeLists.txt). A file
    # that cannot share a batch (a file-local name another file of the target also uses, or a
    # source compiled once more into another program) sets SKIP_UNITY_BUILD_INCLUSION.
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity AND HALVEXON_UNITY_BATCH GREATER 1)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVEXON_UNITY_BATCH})
    endif()
endfunction()
