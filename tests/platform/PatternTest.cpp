// Shell patterns: one matcher of our own on every platform, held to the system's fnmatch here, so
// a selector picks the same records on Windows as on Linux.
#include <soundsystem/platform/Pattern.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

namespace {

struct TRow {
    const char* Pattern;
    const char* Text;
    bool Match;
};

const TRow Rows[] = {
    {"*", "", true},
    {"*", "a/b.wav", true}, // '*' takes '/' too
    {"*.wav", "sounds/Shot.WAV", true},
    {"sounds/*.wav", "sounds/a.ogg", false},
    {"*.wav", ".hidden.wav", true},
    {"a?c", "abc", true},
    {"a?c", "ac", false},
    {"a?c", "a/c", true},
    {"A*B*C", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"[abc].wav", "B.wav", true},
    {"[!abc].wav", "b.wav", false},
    {"[^abc].wav", "d.wav", true},
    {"[a-c]x", "Cx", true},
    {"[a-c]x", "dx", false},
    {"[z-a]", "m", false},
    {"[]]", "]", true},
    {"[!]]", "]", false},
    {"[a-]", "-", true},
    {"[[:digit:]][[:alpha:]]", "7q", true},
    {"[[:digit:]]", "x", false},
    {"[abc", "[abc", true}, // an unclosed bracket is a character
    {"[abc", "a", false},
    {"a\\b", "a\\b", true}, // no escape character
    {"a\\*", "a\\xyz", true},
    {"ab", "abc", false},
    {"abc", "ab", false},
    {"**", "x", true},
    {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9.wav", true}, // bytes of UTF-8 as they stand
    {"?", "\xc3\xa9", false},                       // '?' is one byte, as in the C locale
};

TEST(Pattern, MatchesAsTheShellDoesWithCaseFolded) {
    for (const TRow& Row : Rows) {
        EXPECT_EQ(platform::MatchPattern(Row.Pattern, Row.Text), Row.Match) << Row.Pattern << " / " << Row.Text;
#if !defined(_WIN32)
        // The table itself is the system's answer.
        EXPECT_EQ(::fnmatch(Row.Pattern, Row.Text, FNM_CASEFOLD | FNM_NOESCAPE) == 0, Row.Match)
            << Row.Pattern << " / " << Row.Text;
#endif
    }
}

} // namespace
