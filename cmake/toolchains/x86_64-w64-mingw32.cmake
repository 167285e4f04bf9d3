# Cross build for 64-bit Windows with mingw-w64 (POSIX thread model, so std::thread works); the
# tests run under Wine. See MinGW.cmake for what the two Windows targets share.
set(SOUNDSYSTEM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/MinGW.cmake)
