#pragma once
// A small four-channel tracker module (the classic "M.K." layout: 31 instruments, 64-row patterns,
// 8-bit signed samples), composed and written here byte by byte.

#include "Encoders.h"

TBytes MakeModule();
