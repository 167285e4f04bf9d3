# Cross build for 32-bit Windows with mingw-w64 (POSIX thread model, so std::thread works); the
# tests run under Wine. See MinGW.cmake for what the two Windows targets share.
set(SOUNDSYSTEM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW.cmake)
