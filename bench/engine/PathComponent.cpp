// Our side of the component-path scenes: the sound component, as a game uses it. Each voice is a
// record of the archive loaded by name, started with TSoundSystem::Play (a memory file over the
// record's bytes, a streaming output stream) and released with TSoundSystem::Stop.
#include "PathScene.h"
#include "ProcessUsage.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/audio/AudiereApi.h>
#include <soundsystem/sound/SoundSystem.h>

#include <cmath>

namespace pathbench {
namespace {

class ComponentPlayer final : public Player {
public:
    bool load(const SoundSet& set, int voices, bool /*shared: the records already hold the same bytes*/,
              std::string& error) override {
        mSystem = std::make_unique<TSoundSystem>([this](TObject*, std::string text) { mError = text; });
        if (!mError.empty()) {
            error = mError;
            return false;
        }
        if (mSystem->Device() == nullptr) {
            error = "the component opened no device";
            return false;
        }
        TMVDb archive;
        archive.SetFileName(set.archive.string());
        archive.SetOpenMode(opReadOnly);
        for (int i = 0; i < voices; ++i) {
            if (!mSystem->LoadSound(set.sounds[std::size_t(i)].key, archive) || mSystem->Count() != i + 1) {
                error = "the component could not load " + set.sounds[std::size_t(i)].key;
                return false;
            }
        }
        return true;
    }
    void play(int voice) override { mSystem->Play(voice, true); }
    void playOnce(int voice) override { mSystem->Play(voice, false); }
    void setGain(int voice, float gain) override {
        mSystem->SetVolume(voice, std::max(1, int(std::lround(gain * 100.0f))));
    }
    void release(int voice) override { mSystem->Stop(voice); }
    bool playing(int voice) override { return stream(voice) != nullptr && stream(voice)->isPlaying(); }
    std::int64_t position(int voice) override { return mSystem->GetPosition(voice); }
    std::int64_t length(int voice) override {
        audiere::OutputStream* s = stream(voice);
        return s != nullptr ? s->getLength() : 0;
    }
    double mixedSeconds() override { return -1.0; } // the null device keeps real-time pace
    int periodFrames() override { return 0; }        // the component shows no device clock
    std::string output() override { return mSystem->Device()->getName(); }

private:
    audiere::OutputStream* stream(int voice) {
        const auto& sounds = mSystem->Sounds();
        return voice >= 0 && std::size_t(voice) < sounds.size() && sounds[std::size_t(voice)]
                   ? sounds[std::size_t(voice)]->SoundStream()
                   : nullptr;
    }

    std::string mError;
    std::unique_ptr<TSoundSystem> mSystem;
};

} // namespace

std::unique_ptr<Player> makeComponentPlayer() {
    return std::make_unique<ComponentPlayer>();
}

IdleResult idleComponent(double seconds) {
    IdleResult result;
    std::string error;
    TSoundSystem system([&](TObject*, std::string text) { error = text; });
    if (!error.empty() || system.Device() == nullptr) {
        result.error = error.empty() ? "no device" : error;
        return result;
    }
    result.output = system.Device()->getName();
    measureIdle(seconds, result);
    return result;
}

} // namespace pathbench
