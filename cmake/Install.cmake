# Installation on Linux (`cmake --install BUILD [--prefix P]`, DESTDIR honoured), everything under
# the prefix:
#   lib/vst3/Halvexon.vst3, lib/vst3/HalvexonLA.vst3     the VST3 bundles
#   lib/lv2/Halvexon.lv2, lib/lv2/HalvexonLA.lv2         the LV2 bundles
#   lib/zelvorin/ZelvorinDriver.so, libzvcoreaudio.so    the virtual output device's driver
#   bin/zelvorin-audio-server                            the audio server that loads it
#   bin/ZelvorinCapture, its desktop entry and icon      the capture application
#   lib/halvexon/HalvexonUninstaller, uninstall.sh       the uninstaller, its script beside it,
#   lib/halvexon/install-manifest.txt                    and the list of what was installed
# The manifest is written last, at install time, from the files this run installed (so it names
# exactly those), with the folders that belong to the system and the shared folders (bin,
# lib/vst3, ...) that the run created (none for a staged run with DESTDIR, whose folders say
# nothing of the machine a package is installed on); uninstall.sh removes what it lists.
#
# Included at the end of the top-level CMakeLists.txt: its rules run after those of every
# subdirectory, and the targets of every subdirectory exist here.

set(HALVEXON_INSTALL_VST3_DIR lib/vst3)
set(HALVEXON_INSTALL_LV2_DIR lib/lv2)
set(HALVEXON_INSTALL_BIN_DIR bin)
set(HALVEXON_INSTALL_DRIVER_DIR lib/zelvorin)
set(HALVEXON_INSTALL_UNINSTALLER_DIR lib/halvexon)
set(HALVEXON_INSTALL_APPLICATIONS_DIR share/applications)
set(HALVEXON_INSTALL_ICON_DIR share/icons/hicolor/scalable/apps)
set(HALVEXON_INSTALL_MANIFEST "${HALVEXON_INSTALL_UNINSTALLER_DIR}/install-manifest.txt")

# Folders other software installs into too: the uninstall removes one only when this
# installation created it and it is empty afterwards. Every folder below one of them that holds
# an installed file (a bundle, lib/zelvorin, lib/halvexon) belongs to the system.
set(HALVEXON_INSTALL_SHARED_DIRS
    bin lib lib/vst3 lib/lv2
    share share/applications share/icons share/icons/hicolor share/icons/hicolor/scalable
    share/icons/hicolor/scalable/apps)

set(HALVEXON_INSTALL_STAGE "${PROJECT_BINARY_DIR}/install-stage")

install(CODE "
include(\"${CMAKE_CURRENT_LIST_DIR}/InstallSteps.cmake\")
halvexon_install_begin(\"${HALVEXON_INSTALL_MANIFEST}\" \"${HALVEXON_INSTALL_SHARED_DIRS}\")
")

# The plug-in bundles, as the build lays them out.
foreach(plugin Halvexon HalvexonLA)
    install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:${plugin}_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
        DESTINATION "${HALVEXON_INSTALL_VST3_DIR}" USE_SOURCE_PERMISSIONS)
    install(DIRECTORY "$<GENEX_EVAL:$<TARGET_PROPERTY:${plugin}_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>"
        DESTINATION "${HALVEXON_INSTALL_LV2_DIR}" USE_SOURCE_PERMISSIONS)
endforeach()

# The virtual output device, the shared library through which it and the process that loads it
# meet the audio hardware (libzvcoreaudio), and the audio server, which looks for the driver in
# lib/zelvorin beside its own folder. The installed programs find the library there too.
install(TARGETS ZelvorinDriver zv_coreaudio LIBRARY DESTINATION "${HALVEXON_INSTALL_DRIVER_DIR}")
install(TARGETS zelvorin-audio-server RUNTIME DESTINATION "${HALVEXON_INSTALL_BIN_DIR}")
set_target_properties(ZelvorinDriver zv_coreaudio PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(zelvorin-audio-server PROPERTIES INSTALL_RPATH "$ORIGIN/../${HALVEXON_INSTALL_DRIVER_DIR}")

# The system's icon (the capture application's and the uninstaller's desktop entries show it).
install(FILES "${PROJECT_SOURCE_DIR}/packaging/linux/com.zelvorin.capture.svg"
    DESTINATION "${HALVEXON_INSTALL_ICON_DIR}")

# The capture application, with its desktop entry (naming the installed program, so written at
# install time, when the prefix is known).
if(TARGET ZelvorinCapture)
    install(TARGETS ZelvorinCapture RUNTIME DESTINATION "${HALVEXON_INSTALL_BIN_DIR}")
    set_target_properties(ZelvorinCapture PROPERTIES INSTALL_RPATH "$ORIGIN/../${HALVEXON_INSTALL_DRIVER_DIR}")
    install(CODE "halvexon_install_desktop_entry(
        \"${PROJECT_SOURCE_DIR}/packaging/linux/com.zelvorin.capture.desktop.in\"
        \"${HALVEXON_INSTALL_STAGE}\" \"${HALVEXON_INSTALL_APPLICATIONS_DIR}\")")
endif()

# The uninstaller with its script beside it, and its desktop entry.
install(TARGETS HalvexonUninstaller RUNTIME DESTINATION "${HALVEXON_INSTALL_UNINSTALLER_DIR}")
install(PROGRAMS "${PROJECT_SOURCE_DIR}/uninstaller/uninstall.sh" DESTINATION "${HALVEXON_INSTALL_UNINSTALLER_DIR}")
install(CODE "halvexon_install_desktop_entry(
    \"${PROJECT_SOURCE_DIR}/packaging/linux/com.zelvorin.halvexon.uninstall.desktop.in\"
    \"${HALVEXON_INSTALL_STAGE}\" \"${HALVEXON_INSTALL_APPLICATIONS_DIR}\")")

# Last: the manifest of this run.
install(CODE "halvexon_install_finish(\"${HALVEXON_INSTALL_MANIFEST}\" \"${HALVEXON_INSTALL_SHARED_DIRS}\")")

# The install test installs this build tree: everything above must be built before it runs.
if(TARGET uninstaller_tests)
    add_dependencies(uninstaller_tests Halvexon_VST3 Halvexon_LV2 HalvexonLA_VST3 HalvexonLA_LV2 ZelvorinDriver
        zv_coreaudio zelvorin-audio-server HalvexonUninstaller)
    if(TARGET ZelvorinCapture)
        add_dependencies(uninstaller_tests ZelvorinCapture)
    endif()
endif()
