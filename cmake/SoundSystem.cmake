# Build settings shared by every folder.
#
#   SANITIZE=address  AddressSanitizer with UndefinedBehaviorSanitizer, halting on the first report
#   SANITIZE=thread   ThreadSanitizer
set(SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

if(SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread, not '${SANITIZE}'")
endif()

# mingw's <cmath> names the constants (M_PI and the others) in strict C++ only when asked;
# glibc's always does.
if(WIN32)
  add_compile_definitions(_USE_MATH_DEFINES)
endif()

# Our own code builds without warnings; third-party headers are included as SYSTEM. Whether a
# warning stops the build is SOUNDSYSTEM_WARNINGS_AS_ERRORS (CMake's COMPILE_WARNING_AS_ERROR).
function(ss_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# The audio library is a plug-in of the sound component, opened by name: installed, it lies in a
# folder of its own, LIBDIR/soundsystem/, out of the loader's public search, and whatever opens it
# carries that folder in its run path.
set(SS_ENGINE_DIR_NAME soundsystem)
set(SS_ENGINE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/${SS_ENGINE_DIR_NAME})

# A program that loads libaudiere.so looks in its own folder first (the build tree's bin/), then in
# the engine's folder under the library folder beside its own folder (an installed prefix). The
# build tree uses the same run path as the installed program: CMake's own build run path would be
# padded for rewriting at install, and an empty entry in it means the current folder, from which a
# program must never load a library.
# The demo archive's installed folder; the window looks there when there is none beside it.
set(SS_DEMO_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/soundsystem)

file(RELATIVE_PATH ss_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
function(ss_origin_runpath target)
  if(WIN32)
    return() # Windows looks in the program's own folder first anyway
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN;$ORIGIN/${ss_bin_to_lib}/${SS_ENGINE_DIR_NAME}"
                                             BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
endfunction()

# Hardening, as Debian builds its packages: checked string and memory functions where the compiler
# can see the sizes (it needs the optimiser, so not in a Debug build), and a relocation table made
# read-only once every symbol is bound at start. The sanitizers do their own checking.
option(SOUNDSYSTEM_HARDENING "Build with -D_FORTIFY_SOURCE=2 and link with -z relro -z now" ON)
if(SOUNDSYSTEM_HARDENING AND SANITIZE STREQUAL "" AND NOT WIN32)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# ss_add_gtest(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS tsan ...] [ENVIRONMENT K=V ...]
#              [FIXTURES_REQUIRED fixture] [WINDOWS_SKIP "reason"])
# A GoogleTest executable whose cases are registered one by one with CTest.
# The label "tsan" puts the test into the ThreadSanitizer run of test.sh.
# FIXTURES_REQUIRED: every case waits for the CTest fixture's setup tests (and is not run when they fail).
#
# WINDOWS_SKIP "reason": on Windows the program is one test that is reported as skipped with the
# reason, in place of the sources (which need what Windows lacks).
function(ss_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT;WINDOWS_SKIP;FIXTURES_REQUIRED" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(WIN32 AND ARG_WINDOWS_SKIP)
    set(skip_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_skipped_on_windows.cpp)
    string(REPLACE "\"" "\\\"" reason "${ARG_WINDOWS_SKIP}")
    file(CONFIGURE OUTPUT ${skip_source} @ONLY CONTENT
         "#include <gtest/gtest.h>\nTEST(SkippedOnWindows, ${name}) { GTEST_SKIP() << \"${reason}\"; }\n")
    set(ARG_SOURCES ${skip_source})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  ss_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}) # "tests/common/Portable.h"
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_FIXTURES_REQUIRED)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES_REQUIRED}")
  endif()
  if(ARG_ENVIRONMENT)
    # gtest_discover_tests splices a list-valued property into its own arguments, so several
    # ENVIRONMENT entries would lose all but the first. The test command runs through env(1)
    # instead, which both the discovery and every test case use; in a cross build env(1) runs the
    # emulator, which hands the environment on to the program.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "env;${ARG_ENVIRONMENT};${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# The library's headers are included as <soundsystem/sound/SoundSystem.h>, in the build tree as
# from an installed prefix, where PREFIX/include is the only include folder: a game's own sound/ or
# platform/ folder can then never stand in for ours. The build tree's include/soundsystem/ holds a
# link to each subsystem's folder and the generated version header; SS_INCLUDE_DIR is the folder
# to put on the include path (each component's target does).
set(SS_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${SS_INCLUDE_DIR}/soundsystem)
foreach(dir platform codec archive audio sound)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${SS_INCLUDE_DIR}/soundsystem/${dir} SYMBOLIC)
endforeach()

# The version for our own code: link ss_version and #include <soundsystem/SoundSystemVersion.h>,
# which defines SOUNDSYSTEM_VERSION ("1.0.0") from project(VERSION). Installed with the headers.
configure_file(${CMAKE_CURRENT_LIST_DIR}/SoundSystemVersion.h.in ${SS_INCLUDE_DIR}/soundsystem/SoundSystemVersion.h
               @ONLY)
add_library(ss_version INTERFACE)
target_include_directories(ss_version INTERFACE $<BUILD_INTERFACE:${SS_INCLUDE_DIR}>)

include(AudiereExports)
