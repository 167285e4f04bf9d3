# What `cmake --install` puts under the prefix:
#   bin/      the test window with the demo archive beside it, the archive tool, the console
#   lib/      libaudiere.so, and the sound and archive components as static libraries
#   include/soundsystem/   their headers, by subsystem (include/soundsystem/sound/SoundSystem.h)
#   lib/cmake/SoundSystem/ the package: find_package(SoundSystem) gives SoundSystem::soundsystem,
#             which brings TSoundSystem and TMVDb without Qt. A program linked with it finds
#             libaudiere.so in the prefix's lib/ through its run path.
include(CMakePackageConfigHelpers)

# The components, in dependency order.
set(ss_components ss_platform ss_codec ss_archive audiere_api ss_audio ss_sound)
set(ss_component_dirs platform codec archive audio sound)

add_library(soundsystem INTERFACE)
target_link_libraries(soundsystem INTERFACE ss_sound ss_archive)
# The sound component loads libaudiere.so by name at run time; a program built against the
# installed package looks for it in the package's lib/ first.
target_link_options(soundsystem INTERFACE
  "$<INSTALL_INTERFACE:LINKER:--enable-new-dtags,-rpath,$<INSTALL_PREFIX>/lib>")
add_library(SoundSystem::soundsystem ALIAS soundsystem)

install(TARGETS ${ss_components} soundsystem EXPORT SoundSystemTargets
        ARCHIVE DESTINATION lib
        INCLUDES DESTINATION include/soundsystem)
foreach(dir ${ss_component_dirs})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION include/soundsystem/${dir}
          FILES_MATCHING PATTERN "*.h" PATTERN "tools" EXCLUDE PATTERN "tests" EXCLUDE)
endforeach()
install(EXPORT SoundSystemTargets NAMESPACE SoundSystem:: DESTINATION lib/cmake/SoundSystem)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SoundSystemConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/SoundSystemConfig.cmake
                              INSTALL_DESTINATION lib/cmake/SoundSystem)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/SoundSystemConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/SoundSystemConfig.cmake ${CMAKE_BINARY_DIR}/SoundSystemConfigVersion.cmake
        DESTINATION lib/cmake/SoundSystem)

# The audio library and the programs that are built.
install(TARGETS audiere LIBRARY DESTINATION lib)
if(SOUNDSYSTEM_BUILD_APP)
  install(TARGETS soundsystem-test RUNTIME DESTINATION bin)
endif()
if(SOUNDSYSTEM_BUILD_TOOLS)
  install(TARGETS mvdb soundsystem-console RUNTIME DESTINATION bin)
endif()
if(SOUNDSYSTEM_BUILD_DEMO)
  install(FILES ${SS_DEMO_ARCHIVE} DESTINATION bin)
endif()
