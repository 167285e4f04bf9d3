# What `cmake --install` puts into the program's folder on Windows (component "runtime"; the
# headers and static libraries of "dev" are installed beside it by SoundSystemPackage.cmake), and
# the packages CPack makes of the runtime (`cpack -G ZIP` and `cpack -G NSIS` in the build folder):
#   soundsystem-test.exe   the test window, with Test.MVDb beside it, which it opens
#   mvdb.exe, soundsystem-console.exe   the archive tool and the console front end
#   audiere.dll            the audio engine, which the programs load from their own folder
#   licences/              the licence of every library inside them, one folder per library
# Everything lies in one folder, so a program started from there finds the DLL and the archive.
# The installer adds a Start-menu folder (the window, the licences, the uninstaller) and an
# uninstaller that removes what it put there.
set(ss_destination .)

install(TARGETS audiere RUNTIME DESTINATION ${ss_destination} COMPONENT runtime)
if(SOUNDSYSTEM_BUILD_APP)
  install(TARGETS soundsystem-test RUNTIME DESTINATION ${ss_destination} COMPONENT runtime)
endif()
if(SOUNDSYSTEM_BUILD_TOOLS)
  install(TARGETS mvdb soundsystem-console RUNTIME DESTINATION ${ss_destination} COMPONENT runtime)
endif()
if(SS_DEMO_ARCHIVE)
  install(FILES ${SS_DEMO_ARCHIVE} DESTINATION ${ss_destination} COMPONENT runtime)
endif()
# The programs link everything statically but the engine; a DLL that a library still brings lies
# beside them in the build's bin/ and goes with them. The licences are put there by
# scripts/build-windows.sh.
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ DESTINATION ${ss_destination} COMPONENT runtime
        FILES_MATCHING PATTERN "*.dll" PATTERN "audiere.dll" EXCLUDE PATTERN "licences" EXCLUDE
        PATTERN "CMakeFiles" EXCLUDE)
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/licences/ DESTINATION ${ss_destination}/licences
        COMPONENT runtime OPTIONAL)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ss_windows_arch win64)
else()
  set(ss_windows_arch win32)
endif()
set(CPACK_PACKAGE_NAME SoundSystem)
set(CPACK_PACKAGE_VENDOR SoundSystem)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sound component for games: sounds from MVDb archives, played by its own engine")
set(CPACK_PACKAGE_FILE_NAME SoundSystem-${PROJECT_VERSION}-${ss_windows_arch})
set(CPACK_PACKAGE_INSTALL_DIRECTORY SoundSystem)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY SoundSystem-${ss_windows_arch})
set(CPACK_GENERATOR ZIP NSIS)
set(CPACK_STRIP_FILES ON)
# One package of the runtime (a zip unpacks into a folder of the package's name).
set(CPACK_COMPONENTS_ALL runtime)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/SoundSystemWindowsCPack.cmake)

set(ss_icon ${PROJECT_SOURCE_DIR}/app/win32/soundsystem-test.ico)
set(CPACK_NSIS_DISPLAY_NAME "SoundSystem ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME SoundSystem) # also the Start-menu folder
set(CPACK_NSIS_MUI_ICON ${ss_icon})
set(CPACK_NSIS_MUI_UNIICON ${ss_icon})
set(CPACK_NSIS_INSTALLED_ICON_NAME soundsystem-test.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
if(ss_windows_arch STREQUAL win64)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
endif()
# The Start-menu folder: the window, the licences, and the uninstaller (which CPack adds).
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
if(SOUNDSYSTEM_BUILD_APP)
  set(CPACK_PACKAGE_EXECUTABLES soundsystem-test "SoundSystem - Test")
endif()
set(CPACK_NSIS_MENU_LINKS licences "Licences")
include(CPack)
