# Cross build for 32-bit Windows with mingw-w64 (POSIX thread model, so std::thread works); the
# tests run under Wine. See MinGW.cmake for what the two Windows targets share.
set(SOUNDSYSTEM_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
# SSE2 for the float arithmetic, as on x86-64: the mixer's results (unity gain bit-exact, the
# limiter's threshold) do not then depend on the x87 unit's excess precision, and the resampler's
# SSE kernels have their baseline. Every 32-bit Windows since 8 requires SSE2.
set(SOUNDSYSTEM_MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/MinGW.cmake)
