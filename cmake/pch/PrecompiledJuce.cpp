// The translation unit that compiles the project's shared precompiled header of JUCE's module
// headers (cmake/PrecompiledHeaders.cmake); it has no code of its own.
