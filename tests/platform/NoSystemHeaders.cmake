# Fails when a C or C++ file outside platform/ includes a header of the operating system: every
# call of the system goes through platform/, which has one implementation per system. tests/,
# bench/ and fuzz/ are harnesses that start and stop programs and are left out, as is any build
# tree inside the sources. SDL's headers are a library's, not the system's. The test window on
# Windows, app/win32/, is made of the system's own controls: it is a view of the system by nature,
# and the handlers it shows are in app/ without it.
#
#   cmake -DSOURCE_DIR=<tree> -P NoSystemHeaders.cmake
#
# Symbolic links are not followed (policy CMP0009): a Wine prefix in a build tree links its drive
# Z: to the root folder.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(system_headers
    "unistd" "fcntl" "dlfcn" "link" "pthread" "poll" "termios" "signal" "csignal" "semaphore"
    "dirent" "spawn" "fnmatch" "glob" "pwd" "grp" "syslog" "netdb" "ifaddrs" "sched" "utime"
    "mqueue" "wordexp" "sys/[^>]+" "arpa/[^>]+" "netinet/[^>]+" "net/[^>]+"
    "[Ww]indows" "[Ww]inbase" "[Ww]inuser" "[Ww]innt" "[Ww]insock2?" "ws2tcpip" "io" "direct"
    "process" "bcrypt" "ntsecapi" "shlobj" "shellapi" "shlwapi" "psapi" "tlhelp32" "mmsystem"
    "conio" "share" "wincrypt" "[Ww]inioctl")
list(JOIN system_headers "|" alternatives)
# <name.h>, and <csignal>; spaces may stand around the #.
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*<((${alternatives})\\.h|csignal)>")

file(GLOB top LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(found "")
foreach(folder IN LISTS top)
  # A build tree is the folder itself or, as in build/<name>/, a folder one down.
  file(GLOB build_trees "${SOURCE_DIR}/${folder}/CMakeCache.txt" "${SOURCE_DIR}/${folder}/*/CMakeCache.txt")
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/${folder}" OR folder MATCHES "^(platform|tests|bench|fuzz|\\..*)$"
     OR build_trees)
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h"
       "${SOURCE_DIR}/${folder}/*.hpp" "${SOURCE_DIR}/${folder}/*.c" "${SOURCE_DIR}/${folder}/*.cc")
  foreach(source IN LISTS sources)
    if(source MATCHES "^app/win32/")
      continue()
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "${include_pattern}")
        string(STRIP "${line}" line)
        list(APPEND found "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "the operating system's headers are for platform/ alone; included elsewhere:\n  ${text}")
endif()
message(STATUS "no file outside platform/ includes a header of the operating system")
