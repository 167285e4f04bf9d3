# Compiles the Windows window's sources with a mingw-w64 cross compiler, syntax only (its build needs
# the Windows libraries, which the cross build makes), so a Linux build notices when they no longer
# compile. Exits with 77 (skipped) when no such compiler is installed.
#
#   cmake -DSOURCE_DIR=<tree> -DINCLUDE_DIR=<the build tree's include folder> -P Win32WindowCompiles.cmake
if(NOT SOURCE_DIR OR NOT INCLUDE_DIR)
  message(FATAL_ERROR "SOURCE_DIR or INCLUDE_DIR is not set")
endif()
find_program(cross NAMES x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix)
if(NOT cross)
  message("no mingw-w64 compiler: skipped")
  cmake_language(EXIT 77)
endif()
file(GLOB sources ${SOURCE_DIR}/app/win32/*.cpp ${SOURCE_DIR}/tests/app/win32/*.cpp)
list(APPEND sources ${SOURCE_DIR}/app/MainFormLogic.cpp ${SOURCE_DIR}/app/KeyText.cpp)
foreach(source IN LISTS sources)
  execute_process(COMMAND ${cross} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DUNICODE -D_UNICODE
                          -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -I${INCLUDE_DIR}
                          -I${SOURCE_DIR}/app -I${SOURCE_DIR}/app/win32 ${source}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${source} does not compile for Windows:\n${output}")
  endif()
endforeach()
list(LENGTH sources count)
message(STATUS "${count} sources of the Windows window compile with ${cross}")
