# What `cmake --install` puts under the prefix (GNUInstallDirs: lib/ stands for the platform's
# library folder, lib/x86_64-linux-gnu/ under the prefix /usr on Debian), by component:
#   lib      lib/libsoundsystem.so.1: the sound and archive components, TSoundSystem and TMVDb;
#            lib/soundsystem/libaudiere.so: the audio engine, the plug-in the component opens by
#            name (through the library's run path, $ORIGIN/soundsystem)
#   dev      include/soundsystem/ the headers, by subsystem, included as <soundsystem/sound/SoundSystem.h>
#            with include/ the only include folder;
#            lib/libsoundsystem.so; lib/cmake/SoundSystem/ the CMake package: find_package(SoundSystem)
#            gives SoundSystem::soundsystem, which brings TSoundSystem and TMVDb without Qt;
#            lib/pkgconfig/soundsystem.pc the same for pkg-config
#   tools    bin/mvdb, bin/soundsystem-console and their manual pages
#   window   bin/soundsystem-test, its manual page, share/soundsystem/Test.MVDb
# `cpack -G DEB` makes one Debian package of each (below).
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

if(WIN32)
  # Windows: the components as static libraries, as a program links them there; the audio library
  # lies beside the program.
  add_library(soundsystem INTERFACE)
  target_link_libraries(soundsystem INTERFACE ss_sound ss_archive ss_version)
  add_library(SoundSystem::soundsystem ALIAS soundsystem)
  install(TARGETS ${ss_components} soundsystem EXPORT SoundSystemTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
else()
  # The shared library a game links: the components whole, every symbol of theirs exported. Its
  # SONAME carries the major version, which changes with every change of its binary interface. It
  # opens libaudiere.so itself (the binding is inside), so its own run path leads to the engine's
  # folder; the build tree mirrors that folder with a link to the engine beside the programs.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/soundsystem_library.cpp
       CONTENT "// libsoundsystem is the components' static libraries linked whole; CMake wants a source.\n")
  add_library(soundsystem SHARED ${PROJECT_BINARY_DIR}/generated/soundsystem_library.cpp)
  set_target_properties(soundsystem PROPERTIES OUTPUT_NAME soundsystem VERSION ${PROJECT_VERSION}
                                               SOVERSION ${PROJECT_VERSION_MAJOR}
                                               INSTALL_RPATH "$ORIGIN/${SS_ENGINE_DIR_NAME}"
                                               BUILD_WITH_INSTALL_RPATH ON)
  # The archives are taken whole ahead of everything else; linked once more the usual way, they bring
  # the system libraries they need (zlib, libdeflate, libdl) after them.
  set(ss_library_parts ss_sound ss_audio ss_archive ss_codec ss_platform)
  target_link_options(soundsystem PRIVATE LINKER:--whole-archive)
  foreach(part ${ss_library_parts})
    target_link_options(soundsystem PRIVATE $<TARGET_FILE:${part}>)
  endforeach()
  target_link_options(soundsystem PRIVATE LINKER:--no-whole-archive LINKER:--enable-new-dtags LINKER:--no-undefined)
  target_link_libraries(soundsystem PRIVATE ${ss_library_parts})
  target_include_directories(soundsystem INTERFACE $<BUILD_INTERFACE:${SS_INCLUDE_DIR}>
                                                   $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(soundsystem INTERFACE cxx_std_20)
  add_library(SoundSystem::soundsystem ALIAS soundsystem)
  add_custom_target(ss_engine_folder ALL
                    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:audiere>/${SS_ENGINE_DIR_NAME}
                    COMMAND ${CMAKE_COMMAND} -E create_symlink ../$<TARGET_FILE_NAME:audiere>
                            $<TARGET_FILE_DIR:audiere>/${SS_ENGINE_DIR_NAME}/$<TARGET_FILE_NAME:audiere>
                    DEPENDS audiere VERBATIM)

  install(TARGETS soundsystem EXPORT SoundSystemTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
endif()
# The archive's reading machinery has headers of its own that no user of the library includes, and
# so do the systems' sides of platform/ (posix/, win32/).
foreach(dir ${ss_component_dirs})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${ss_include_dir}/${dir} COMPONENT dev
          FILES_MATCHING PATTERN "*.h" PATTERN "tools" EXCLUDE PATTERN "tests" EXCLUDE
          PATTERN "posix" EXCLUDE PATTERN "win32" EXCLUDE
          PATTERN "ReadAhead.h" EXCLUDE PATTERN "RecordReader.h" EXCLUDE)
endforeach()
install(FILES ${SS_INCLUDE_DIR}/soundsystem/SoundSystemVersion.h DESTINATION ${ss_include_dir} COMPONENT dev)
install(EXPORT SoundSystemTargets NAMESPACE SoundSystem:: DESTINATION ${ss_cmake_dir} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SoundSystemConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/SoundSystemConfig.cmake
                              INSTALL_DESTINATION ${ss_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SoundSystemConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SoundSystemConfig.cmake ${PROJECT_BINARY_DIR}/SoundSystemConfigVersion.cmake
        DESTINATION ${ss_cmake_dir} COMPONENT dev)

# pkg-config: written at install time for the prefix installed into, so its paths are plain ones
# (for /usr, pkg-config leaves out the system's own folders altogether). A library folder that the
# linker does not search by itself is also the run path of the program, which the loader would not
# search either.
set(ss_system_libdirs ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} /lib /usr/lib /usr/${CMAKE_INSTALL_LIBDIR})
set(ss_pc_out ${PROJECT_BINARY_DIR}/pkgconfig/soundsystem.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/WritePkgConfig.cmake.in ${PROJECT_BINARY_DIR}/WritePkgConfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/WritePkgConfig.cmake COMPONENT dev)
install(FILES ${ss_pc_out} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# On Windows the programs, the engine and the demo archive go into one folder, which the zip and
# the installer hold.
if(WIN32)
  include(SoundSystemWindowsPackage)
  return()
endif()

# The audio library and the programs that are built.
# libaudiere.so has no SONAME version and no versioned file names: nothing links against it. The
# sound component loads it by that bare name at run time, as a program loads a plug-in, from the
# run path of whatever holds the binding: the shared library's $ORIGIN/soundsystem, or a program's
# $ORIGIN (the build tree) and then its $ORIGIN/../lib/soundsystem (an installed prefix).
install(TARGETS audiere LIBRARY DESTINATION ${SS_ENGINE_INSTALL_DIR} COMPONENT lib
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
if(SOUNDSYSTEM_BUILD_APP)
  install(TARGETS soundsystem-test RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)
  install(FILES ${SS_APP_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT window)
endif()
if(SOUNDSYSTEM_BUILD_TOOLS)
  install(TARGETS mvdb soundsystem-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${SS_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
if(SOUNDSYSTEM_BUILD_DEMO)
  # The window opens the Test.MVDb beside itself, or else this one (app/ProgramFolder.h); it goes
  # with the window, or with the tools when there is no window.
  set(ss_demo_component tools)
  if(SOUNDSYSTEM_BUILD_APP)
    set(ss_demo_component window)
  endif()
  install(FILES ${SS_DEMO_ARCHIVE} DESTINATION ${SS_DEMO_INSTALL_DIR} COMPONENT ${ss_demo_component})
endif()

# Debian packages: `cpack -G DEB` in the build tree (or --config BUILD/CPackConfig.cmake) makes the
# split Debian uses for a library with programs, each package with its copyright file and changelog:
#   libsoundsystem1     libsoundsystem.so.1 and the engine's folder (named after the SONAME)
#   soundsystem-dev     headers, libsoundsystem.so, CMake and pkg-config files; needs only the above
#   soundsystem-tools   mvdb, soundsystem-console
#   soundsystem-test    the test window and the demo archive
# The programs link the components statically (their tests run copies of them from folders of their
# own) and load the engine from the library's package.
set(SOUNDSYSTEM_PACKAGE_MAINTAINER "SoundSystem maintainers <soundsystem@example.org>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(ss_lib_package libsoundsystem${PROJECT_VERSION_MAJOR})
set(CPACK_PACKAGE_NAME soundsystem)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${SOUNDSYSTEM_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE soundsystem)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# CPack starts each line of a description with a space and turns an empty line into " .".
set(ss_common_description
"SoundSystem plays the sounds of MVDb archives (zlib-compressed records,
optionally enciphered, checked by MD5) through an audio engine of its own
that it loads at run time.")

set(CPACK_COMPONENTS_ALL lib dev)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${ss_lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "sound and archive components for games
${ss_common_description}

This package holds the shared library with the sound component TSoundSystem
and the archive component TMVDb, and the audio engine libaudiere.so.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME soundsystem-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ss_lib_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "sound and archive components for games (development files)
${ss_common_description}

This package holds the headers (C++20), the CMake package and the pkg-config
file that build a program against libsoundsystem.")
if(SOUNDSYSTEM_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME soundsystem-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ss_lib_package} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION "MVDb archive tool and console sound player
${ss_common_description}

This package holds mvdb, which makes, lists, extracts and verifies archives,
and soundsystem-console, which plays the sounds of an archive one command a
line, for scripts and machines without a display.")
endif()
if(SOUNDSYSTEM_BUILD_APP)
  list(APPEND CPACK_COMPONENTS_ALL window)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME soundsystem-test)
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${ss_lib_package} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_WINDOW_DESCRIPTION "test window of the sound component, with a demo archive
${ss_common_description}

This package holds soundsystem-test, a window that loads every sound of the
demo archive and plays, stops, loops, rewinds and fades them while volume,
pan and pitch change, and the demo archive Test.MVDb.")
endif()

# Each package's copyright file and changelog, and the library's ldconfig trigger in place of
# maintainer scripts that call ldconfig. The changelog is compressed without a time stamp, so two
# builds make the same package.
set(ss_debian_dir ${PROJECT_BINARY_DIR}/debian)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
  install(FILES ${ss_debian_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component})
endforeach()
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${ss_debian_dir}/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${ss_debian_dir}
                   COMMAND ${GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/debian/changelog > ${ss_debian_dir}/changelog.gz
                   DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
                   COMMENT "Compressing the Debian changelog")
add_custom_target(debian_changelog ALL DEPENDS ${ss_debian_dir}/changelog.gz)
# CPack writes a postinst and a postrm that call ldconfig unless the control files name scripts of
# their own; it adds a named file only where it exists, so naming two that do not leaves the
# package without maintainer scripts (deb_test.sh checks that it has none).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
    ${CMAKE_CURRENT_LIST_DIR}/debian/no-maintainer-scripts/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/no-maintainer-scripts/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
