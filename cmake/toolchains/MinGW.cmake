# What the two Windows toolchains share; SOUNDSYSTEM_MINGW_TRIPLE names the target.
#
#   SOUNDSYSTEM_WINDOWS_PREFIXES  folders holding libraries built for the target (each with
#                                 include/, lib/ and lib/pkgconfig/), as scripts/build-windows.sh
#                                 makes them
#   SOUNDSYSTEM_WINE              the command that runs a target program here (default: wine, or a
#                                 wrapper that sets the prefix)
#   SOUNDSYSTEM_MINGW_ARCH_FLAGS  compiler flags of the target's processor (set by the target's file)
#
# Programs link the C++ runtime, libgcc and winpthread statically, and every library that has a
# static form (which is all of those the script builds), so a program's folder runs as it is with
# only our own audiere.dll beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${SOUNDSYSTEM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOUNDSYSTEM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SOUNDSYSTEM_MINGW_TRIPLE}-windres)

# The toolchain file is read again for every try_compile, which sees only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SOUNDSYSTEM_WINDOWS_PREFIXES SOUNDSYSTEM_WINE)

set(CMAKE_FIND_ROOT_PATH /usr/${SOUNDSYSTEM_MINGW_TRIPLE} ${SOUNDSYSTEM_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives before import libraries (zlib for mingw ships both; CMake's Windows platform
# files put .dll.a first again after the toolchain file, so FindZLIB is asked as well).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config looks at the target's libraries only, and lists what a static link needs.
set(pc_path "")
foreach(prefix ${SOUNDSYSTEM_WINDOWS_PREFIXES})
  list(APPEND pc_path ${prefix}/lib/pkgconfig ${prefix}/share/pkgconfig)
endforeach()
list(APPEND pc_path /usr/${SOUNDSYSTEM_MINGW_TRIPLE}/lib/pkgconfig)
string(REPLACE ";" ":" pc_path "${pc_path}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_path}")
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static)

# GCC on Windows does not align the stack beyond 16 bytes, so a spilled 32-byte AVX value would be
# moved with an aligned instruction to an unaligned place; the assembler makes those moves unaligned.
# (The toolchain file is read more than once: the flags are set, not appended.)
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move ${SOUNDSYSTEM_MINGW_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move ${SOUNDSYSTEM_MINGW_ARCH_FLAGS}")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A DLL without a .def exports all of its symbols, but none of the static libraries linked into it
# (libgcc's unwinder among them, which would clash in a program that links the DLL).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

if(NOT DEFINED SOUNDSYSTEM_WINE)
  find_program(SOUNDSYSTEM_WINE wine)
endif()
if(SOUNDSYSTEM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SOUNDSYSTEM_WINE})
endif()
