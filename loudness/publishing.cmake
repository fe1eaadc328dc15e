# The loudness history stores, the loudness publisher's arithmetic and packet, and the plug-in
# state codec: pure code over values and bytes that the processor calls.
add_library(halvexon_publishing STATIC
    ${CMAKE_CURRENT_LIST_DIR}/LoudnessHistoryStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoudnessPublisher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoudnessPacket.cpp
    ${PROJECT_SOURCE_DIR}/plugin/PluginState.cpp)
halvexon_target(halvexon_publishing)
target_link_libraries(halvexon_publishing PUBLIC juce_modules halvexon_platform)
