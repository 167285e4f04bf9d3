#pragma once
// What the sound component's tests share: a timer host on a manual clock, archives written by the
// archive writer into a folder of the test's own, and a record of the component's events.

#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/sound/SoundSystem.h>
#include <soundsystem/platform/Timer.h>

#include <gtest/gtest.h>

#include "tests/common/Portable.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace soundtest {

// A folder of the running test's own, removed when the test program ends.
inline std::filesystem::path TestFolder() {
    struct TFolders {
        std::vector<std::filesystem::path> Made;
        ~TFolders() {
            std::error_code Ignored;
            for (const auto& Dir : Made)
                std::filesystem::remove_all(Dir, Ignored);
        }
    };
    static TFolders Folders;
    const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto Dir = std::filesystem::temp_directory_path() /
               ("ss-sound-" + std::to_string(ProcessId()) + "-" + Info->test_suite_name() + "-" + Info->name());
    if (std::filesystem::create_directories(Dir))
        Folders.Made.push_back(Dir);
    return Dir;
}

using TRecords = std::vector<std::pair<std::string, std::string>>;

// Writes an archive of (key, content) records and opens it read-only.
struct TArchive {
    TMVDb Db;
    std::string Path;
    explicit TArchive(const TRecords& Records, const std::string& Name = "sounds.MVDb") {
        TMVDbWriter Writer;
        for (const auto& [Key, Content] : Records)
            Writer.Add(Key, Content);
        Path = (TestFolder() / Name).string();
        EXPECT_TRUE(Writer.Save(Path));
        Db.SetFileName(Path);
        Db.SetOpenMode(opReadOnly);
    }
};

// Every event of a component, one line each: "OnLoad 0 a.wav", "OnError text",
// "OnFadeInFinalize 1 a.wav". Senders are checked where they matter.
struct TEvents {
    std::vector<std::string> Lines;
    std::vector<TObject*> Senders;

    TErrorEvent Error() {
        return [this](TObject* Sender, std::string Text) { Add(Sender, "OnError " + Text); };
    }
    void Bind(TSoundSystem& System) {
        System.OnError = Error();
        System.OnLoad = [this](TObject* Sender, std::int32_t Index, std::string& Name) {
            Add(Sender, "OnLoad " + std::to_string(Index) + " " + Name);
        };
        System.OnFadeInInitialize = Named("OnFadeInInitialize");
        System.OnFadeInFinalize = Named("OnFadeInFinalize");
        System.OnFadeOutInitialize = Named("OnFadeOutInitialize");
        System.OnFadeOutFinalize = Named("OnFadeOutFinalize");
    }
    std::function<void(TObject*, std::int32_t, std::string)> Named(const std::string& Event) {
        return [this, Event](TObject* Sender, std::int32_t Index, std::string Name) {
            Add(Sender, Event + " " + std::to_string(Index) + " " + Name);
        };
    }
    void Add(TObject* Sender, const std::string& Line) {
        Lines.push_back(Line);
        Senders.push_back(Sender);
    }
    void Clear() {
        Lines.clear();
        Senders.clear();
    }
};

// Installs a manual clock as the timer host for one test.
struct TClock {
    TManualTimerHost Host;
    TTimerHost* Previous = SetTimerHost(&Host);
    ~TClock() { SetTimerHost(Previous); }
};

} // namespace soundtest
