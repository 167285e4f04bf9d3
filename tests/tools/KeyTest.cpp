// Keys and paths: a key made from a path written for Windows is the key made from the same path
// written for Linux, and a key extracts to the same components on both.
#include "ExtractPath.h"
#include "Inputs.h"

#include <gtest/gtest.h>

namespace {

using platform::TPathSyntax;

// One path read under one syntax, with the outcome expected of it. Key and Root are independent:
// "C:\..\a.wav" is refused, yet its root "C:\" is still expected in the notice.
struct TKeyRow {
    TPathSyntax Syntax;
    const char* Path;
    const char* Key;  // nullptr: refused
    const char* Root; // the root the notice names; nullptr: none removed
};

// The expected root keeps the spelling of the input, so "c:/" stays "c:/", but a run of separators
// is told as one: "//sounds//a.wav" names "/".
const TKeyRow KeyRows[] = {
    {TPathSyntax::Posix, "sounds/a.wav", "sounds/a.wav", nullptr},
    {TPathSyntax::Posix, "/sounds/a.wav", "sounds/a.wav", "/"},
    {TPathSyntax::Posix, "//sounds//a.wav", "sounds/a.wav", "/"},
    {TPathSyntax::Posix, "sounds\\a.wav", "sounds\\a.wav", nullptr}, // a character of the name on Linux
    {TPathSyntax::Posix, "C:/a.wav", "C:/a.wav", nullptr},
    {TPathSyntax::Windows, "sounds\\a.wav", "sounds/a.wav", nullptr},
    {TPathSyntax::Windows, "sounds/x\\a.wav", "sounds/x/a.wav", nullptr},
    {TPathSyntax::Windows, "C:\\sounds\\a.wav", "sounds/a.wav", "C:\\"},
    {TPathSyntax::Windows, "c:/sounds/a.wav", "sounds/a.wav", "c:/"},
    {TPathSyntax::Windows, "C:\\\\sounds\\a.wav", "sounds/a.wav", "C:\\"},
    {TPathSyntax::Windows, "C:sounds\\a.wav", "sounds/a.wav", "C:"},
    {TPathSyntax::Windows, "\\sounds\\a.wav", "sounds/a.wav", "\\"},
    {TPathSyntax::Windows, "\\\\server\\share\\sounds\\a.wav", "sounds/a.wav", "\\\\server\\share\\"},
    {TPathSyntax::Windows, "\\\\?\\C:\\sounds\\a.wav", "sounds/a.wav", "\\\\?\\C:\\"},
    {TPathSyntax::Windows, ".\\sounds\\..\\a.wav", "a.wav", nullptr},
    {TPathSyntax::Windows, "..\\a.wav", nullptr, nullptr},
    {TPathSyntax::Windows, "C:\\..\\a.wav", nullptr, "C:\\"},
    {TPathSyntax::Windows, "C:\\", nullptr, "C:\\"},
};

TEST(KeyFromPath, TheSamePathGivesTheSameKeyOnEitherSystem) {
    for (const TKeyRow& Row : KeyRows) {
        TKeyRules Rules;
        Rules.Syntax = Row.Syntax;
        // Made anew for each row, because a notice keeps the first root it was told and would
        // carry it into later rows.
        TKeyNotices Notices;
        std::string Key, Reason;
        const bool Made = KeyFromPath(Row.Path, Rules, Notices, Key, Reason);
        EXPECT_EQ(Made, Row.Key != nullptr) << Row.Path << ": " << Reason;
        // Row.Key is null for a refused path, and a std::string must not be compared with a null
        // pointer.
        if (Made && Row.Key) {
            EXPECT_EQ(Key, Row.Key) << Row.Path;
        }
        // Checked for refused paths too. Despite its name the flag is expected for any root
        // removed, a bare "C:" included.
        EXPECT_EQ(Notices.LeadingSlash, Row.Root != nullptr) << Row.Path;
        if (Row.Root) {
            EXPECT_EQ(Notices.Root, Row.Root) << Row.Path;
        }
    }
}

TEST(KeyFromPath, StripAndPrefixApplyAfterTheRootIsGone) {
    TKeyRules Rules;
    Rules.Syntax = TPathSyntax::Windows;
    // The drive is no component: "D:\" goes first, the strip then takes "assets", and the prefix
    // is put before "sounds/a.wav".
    Rules.StripComponents = 1;
    Rules.Prefix = "game/";
    // Shared by both calls below on purpose, so that the second root, "E:/", has a chance to
    // overwrite the first.
    TKeyNotices Notices;
    std::string Key, Reason;
    ASSERT_TRUE(KeyFromPath("D:\\assets\\sounds\\a.wav", Rules, Notices, Key, Reason)) << Reason;
    EXPECT_EQ(Key, "game/sounds/a.wav");
    // The first root is the one told.
    ASSERT_TRUE(KeyFromPath("E:/assets/b.wav", Rules, Notices, Key, Reason)) << Reason;
    EXPECT_EQ(Notices.Root, "D:\\");
}

// An empty Parts can stand for refusal because a key that is taken yields at least one component.
struct TPartsRow {
    const char* Key;
    std::vector<std::string> Parts; // empty: refused
};

// The same on every system: both separators split, and nothing that leaves the folder passes.
const TPartsRow PartsRows[] = {
    {"sounds/a.wav", {"sounds", "a.wav"}},
    {"sounds\\a.wav", {"sounds", "a.wav"}},
    {"a\\.\\b\\..\\c.wav", {"a", "c.wav"}},
    {"C:\\a.wav", {}},
    {"c:a.wav", {}},
    {"\\\\server\\share\\a.wav", {}},
    {"/a.wav", {}},
    {"..\\a.wav", {}},
    {"a/../../b.wav", {}},
    {"a\\", {}},
};

TEST(KeyToRelativePath, SplitsBothSeparatorsAndRefusesRootsAndDrives) {
    for (const TPartsRow& Row : PartsRows) {
        std::vector<std::string> Parts;
        std::string Reason;
        const bool Made = KeyToRelativePath(Row.Key, Parts, Reason);
        EXPECT_EQ(Made, !Row.Parts.empty()) << Row.Key << ": " << Reason;
        // A refused key must leave no components behind, even when some were split off before the
        // fault, as in "a/../../b.wav".
        EXPECT_EQ(Parts, Made ? Row.Parts : std::vector<std::string>{}) << Row.Key;
    }
}

TEST(PathRootLength, CountsTheRootOfEachSyntax) {
    EXPECT_EQ(platform::PathRootLength("a/b", TPathSyntax::Posix), 0u);
    // The length covers the whole run of separators, not just the first.
    EXPECT_EQ(platform::PathRootLength("///a", TPathSyntax::Posix), 3u);
    EXPECT_EQ(platform::PathRootLength("\\a", TPathSyntax::Posix), 0u);
    EXPECT_EQ(platform::PathRootLength("C:a", TPathSyntax::Posix), 0u);
    EXPECT_EQ(platform::PathRootLength("C:a", TPathSyntax::Windows), 2u);
    // Two for the drive and two for the separators, which may be mixed.
    EXPECT_EQ(platform::PathRootLength("C:\\/a", TPathSyntax::Windows), 4u);
    // A drive is a letter, so a digit before the colon begins an ordinary name.
    EXPECT_EQ(platform::PathRootLength("1:a", TPathSyntax::Windows), 0u);
    // Server and share both belong to the root: 2 + 3 + 1 + 5 = 11. The separator after the share,
    // when there is one, makes it 12, as in the next line.
    EXPECT_EQ(platform::PathRootLength("\\\\srv\\share", TPathSyntax::Windows), 11u);
    EXPECT_EQ(platform::PathRootLength("//srv/share/x", TPathSyntax::Windows), 12u);
}

} // namespace
