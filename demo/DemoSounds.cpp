/*
 * Builds the demo archive's contents in memory by passing synthesised sounds through the encoders,
 * one format per record, and adding a plain text record. An exception from any encoder ends the
 * whole build.
 */
#include "DemoSounds.h"

#include "Tracker.h"

#include <string_view>

namespace {

constexpr std::string_view Readme =
    "Sounds of the demo archive\n"
    "\n"
    "Every sound here was synthesised by the demo generator when the program was built:\n"
    "one per file format the sound system plays. This text is stored too, to show that\n"
    "records of other kinds are kept in the archive but never loaded as sounds.\n"
    "The record under sounds/secret/ is enciphered; it loads only with the demo's key.\n";

} // namespace

// Order matters: the archive program numbers the IVs consecutively in this order, so inserting a
// record shifts the IV of those after it.
std::vector<TDemoRecord> MakeDemoRecords() {
    std::vector<TDemoRecord> Records;
    Records.push_back({"music/title.mod", MakeModule()});
    Records.push_back({"music/menu.ogg", EncodeVorbis(MakePad())});
    Records.push_back({"sounds/ui/click.wav", EncodeWav(MakeClick())});
    Records.push_back({"sounds/ui/confirm.aiff", EncodeAiff(MakeChime())});
    Records.push_back({"sounds/ambience/harp.flac", EncodeFlac(MakeHarp())});
    Records.push_back({"sounds/fx/coin.mp3", EncodeMp3(MakeCoin())});
    Records.push_back({"sounds/fx/powerup.mp2", EncodeMp2(MakePowerUp())});
    Records.push_back({"sounds/voice/hello.spx", EncodeSpeex(MakeVoice())});
    Records.push_back({"readme.txt", TBytes(Readme.begin(), Readme.end())});
    // The only record that sets the third field; the rest keep its default of false.
    Records.push_back({"sounds/secret/bonus.wav", EncodeWav(MakeFanfare()), true});
    return Records;
}
