# What `cmake --install` puts under the prefix (GNUInstallDirs: lib/ stands for the platform's
# library folder, lib/x86_64-linux-gnu/ under the prefix /usr on Debian):
#   bin/      the test window with the demo archive beside it, the archive tool, the console
#   lib/      libaudiere.so, and the sound and archive components as static libraries
#   include/soundsystem/   their headers, by subsystem (include/soundsystem/sound/SoundSystem.h)
#   lib/cmake/SoundSystem/ the CMake package: find_package(SoundSystem) gives
#             SoundSystem::soundsystem, which brings TSoundSystem and TMVDb without Qt. A program
#             linked with it finds libaudiere.so in the prefix's lib/ through its run path.
#   lib/pkgconfig/soundsystem.pc   the same for pkg-config
#   share/man/man1/   the programs' manual pages
# Everything a program needs to run is in the component "runtime", what building against the
# library needs in "dev"; `cpack -G DEB` makes one Debian package of each.
include(CMakePackageConfigHelpers)

set(ss_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SoundSystem)
set(ss_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/soundsystem)

# The components, in dependency order. Their headers need C++20, so a program that links them is
# compiled as C++20 at least, whatever its own project sets.
set(ss_components ss_platform ss_codec ss_archive audiere_api ss_audio ss_sound ss_version)
set(ss_component_dirs platform codec archive audio sound)
foreach(lib ${ss_components})
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_compile_features(${lib} INTERFACE cxx_std_20)
  else()
    target_compile_features(${lib} PUBLIC cxx_std_20)
  endif()
endforeach()

add_library(soundsystem INTERFACE)
target_link_libraries(soundsystem INTERFACE ss_sound ss_archive ss_version)
# The sound component loads libaudiere.so by name at run time; a program built against the
# installed package looks for it in the package's lib/ first.
target_link_options(soundsystem INTERFACE
  "$<INSTALL_INTERFACE:LINKER:--enable-new-dtags,-rpath,$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}>")
add_library(SoundSystem::soundsystem ALIAS soundsystem)

install(TARGETS ${ss_components} soundsystem EXPORT SoundSystemTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${ss_include_dir})
# The archive's reading machinery has headers of its own that no user of the library includes.
foreach(dir ${ss_component_dirs})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${ss_include_dir}/${dir} COMPONENT dev
          FILES_MATCHING PATTERN "*.h" PATTERN "tools" EXCLUDE PATTERN "tests" EXCLUDE
          PATTERN "ReadAhead.h" EXCLUDE PATTERN "RecordReader.h" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/SoundSystemVersion.h DESTINATION ${ss_include_dir} COMPONENT dev)
install(EXPORT SoundSystemTargets NAMESPACE SoundSystem:: DESTINATION ${ss_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SoundSystemConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/SoundSystemConfig.cmake
                              INSTALL_DESTINATION ${ss_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SoundSystemConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SoundSystemConfig.cmake ${PROJECT_BINARY_DIR}/SoundSystemConfigVersion.cmake
        DESTINATION ${ss_cmake_dir} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so the installed tree can move.
file(RELATIVE_PATH ss_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ss_pc_to_prefix "${ss_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/soundsystem.pc.in ${PROJECT_BINARY_DIR}/soundsystem.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/soundsystem.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The audio library and the programs that are built.
# libaudiere.so has no SONAME version and no versioned file names: nothing links against it. The
# sound component loads it by that bare name at run time, as a program loads a plugin, and finds
# the one beside the program (or in the library folder beside bin/) through the run path.
install(TARGETS audiere LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
if(SOUNDSYSTEM_BUILD_APP)
  install(TARGETS soundsystem-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
if(SOUNDSYSTEM_BUILD_TOOLS)
  install(TARGETS mvdb soundsystem-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${SS_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
if(SOUNDSYSTEM_BUILD_DEMO)
  # The window opens the Test.MVDb beside itself.
  install(FILES ${SS_DEMO_ARCHIVE} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# Debian packages: `cpack -G DEB` in the build tree (or --config BUILD/CPackConfig.cmake) makes
# soundsystem_VERSION_ARCH.deb (programs, libaudiere.so, the demo archive, manual pages) and
# soundsystem-dev_VERSION_ARCH.deb (headers, static libraries, the CMake and pkg-config files).
set(CPACK_PACKAGE_NAME soundsystem)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "SoundSystem maintainers <soundsystem@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sound component for games: sounds from MVDb archives, played by its own engine")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME soundsystem)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 The archive tool mvdb, the console front end soundsystem-console, the test window
 soundsystem-test with the demo archive Test.MVDb, and the audio engine libaudiere.so.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME soundsystem-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "soundsystem (= ${PROJECT_VERSION}), zlib1g-dev, libdeflate-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (development files)
 The sound component TSoundSystem and the archive component TMVDb as static libraries, their
 headers, and the CMake package and pkg-config file that build a program against them.")
include(CPack)
