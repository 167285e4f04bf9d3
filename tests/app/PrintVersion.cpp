// Prints the audio library's version text as the sound component reports it, for the end-to-end
// test's check of the window's caption.
#include <soundsystem/sound/SoundSystem.h>

#include <cstdio>

int main() {
    TSoundSystem Sound;
    std::puts(Sound.GetVersion().c_str());
    return 0;
}
