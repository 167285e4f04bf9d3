#pragma once
// The game's own timer, under the name of the library's platform/Timer.h.
struct GameTimer {
    int Ticks = 3;
};
