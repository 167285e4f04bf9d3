// Its own platform/Timer.h and sound/SoundSystem.h, and the library's beside them; plays the first
// title of an archive for a moment.
//   colliding-game ARCHIVE
#include "platform/Timer.h"
#include "sound/SoundSystem.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Timer.h>
#include <soundsystem/sound/SoundSystem.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const GameTimer Timer;
    const GameSound Own;
    TPollingTimerHost Host;
    SetTimerHost(&Host);
    int Result = 1;
    {
        TSoundSystem Sound;
        TMVDb Archive;
        Archive.SetFileName(argv[1]);
        Archive.SetOpenMode(opReadOnly);
        Sound.LoadFromArchive(Archive);
        Sound.Play(0, false);
        Host.Run(std::chrono::milliseconds(50));
        std::printf("%s; %d ticks; %d sounds, the first at position %d\n", Own.Name, Timer.Ticks, Sound.Count(),
                    Sound.GetPosition(0));
        if (Sound.Count() > 0 && Sound.GetPosition(0) > 0)
            Result = 0;
    }
    SetTimerHost(nullptr);
    return Result;
}
