// Plays every sound of an archive, one after another, with the sound and archive components
// alone: no window and no Qt. The fades' timers tick from this program's own loop.
//   play-archive ARCHIVE [SECONDS_PER_TITLE]
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/sound/SoundSystem.h>
#include <soundsystem/platform/Timer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE [SECONDS_PER_TITLE]\n", argv[0]);
        return 2;
    }
    const auto PerTitle =
        std::chrono::milliseconds(static_cast<long>(1000 * (argc > 2 ? std::atof(argv[2]) : 5.0)));

    TPollingTimerHost Host;
    SetTimerHost(&Host);
    int Result = 0;
    {
        TSoundSystem Sound;
        Sound.OnError = [](TObject*, std::string Text) { std::fprintf(stderr, "error: %s\n", Text.c_str()); };
        Sound.OnLoad = [](TObject*, std::int32_t Index, std::string& Name) {
            std::printf("loaded %d: %s\n", Index, Name.c_str());
        };
        std::printf("audio library version %s\n", Sound.GetVersion().c_str());

        TMVDb Archive;
        Archive.SetFileName(argv[1]);
        Archive.SetOpenMode(opReadOnly); // never create a missing archive here
        Sound.LoadFromArchive(Archive);
        if (Sound.Count() == 0) {
            std::fprintf(stderr, "%s: no sounds in %s\n", argv[0], argv[1]);
            Result = 1;
        }
        for (std::int32_t i = 0; i < Sound.Count(); ++i) {
            Sound.Play(i, false);
            std::printf("playing %d at volume %d\n", i, Sound.GetVolume(i)); // -1: it could not be played
            Sound.FadeIn(i, 10); // to full volume in about a second
            // A sound that has ended reports no position.
            for (auto Start = std::chrono::steady_clock::now();
                 Sound.GetPosition(i) >= 0 && std::chrono::steady_clock::now() - Start < PerTitle;)
                Host.Run(std::chrono::milliseconds(20));
            Sound.Stop(i);
        }
    }
    SetTimerHost(nullptr);
    return Result;
}
