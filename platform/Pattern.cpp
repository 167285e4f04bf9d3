#include <soundsystem/platform/Pattern.h>

#include <cstring>

// One matcher for every platform, so that a selector picks the same records everywhere: the rules
// of the POSIX shell's patterns, byte by byte, with ASCII case folded and no escape character.

namespace {

unsigned char Fold(unsigned char C) {
    return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C - 'A' + 'a') : C;
}

bool InClass(const std::string& Name, unsigned char C) {
    const bool Upper = C >= 'A' && C <= 'Z', Lower = C >= 'a' && C <= 'z', Digit = C >= '0' && C <= '9';
    const bool Alpha = Upper || Lower, Print = C >= 0x20 && C < 0x7F;
    if (Name == "alpha") return Alpha;
    if (Name == "digit") return Digit;
    if (Name == "alnum") return Alpha || Digit;
    if (Name == "upper") return Upper;
    if (Name == "lower") return Lower;
    if (Name == "space") return C == ' ' || (C >= '\t' && C <= '\r');
    if (Name == "blank") return C == ' ' || C == '\t';
    if (Name == "punct") return Print && C != ' ' && !Alpha && !Digit;
    if (Name == "print") return Print;
    if (Name == "graph") return Print && C != ' ';
    if (Name == "cntrl") return C < 0x20 || C == 0x7F;
    if (Name == "xdigit") return Digit || (Fold(C) >= 'a' && Fold(C) <= 'f');
    return false;
}

// The bracket expression at Pattern[At] ('['): whether C is in its set, and where the pattern goes
// on. False when the bracket is not closed, and '[' is then an ordinary character.
bool Bracket(const std::string& Pattern, std::size_t At, unsigned char C, bool& In, std::size_t& Next) {
    std::size_t P = At + 1;
    const bool Negate = P < Pattern.size() && (Pattern[P] == '!' || Pattern[P] == '^');
    if (Negate)
        ++P;
    const unsigned char Folded = Fold(C);
    bool Found = false;
    bool First = true;
    for (;;) {
        if (P >= Pattern.size())
            return false;
        const unsigned char Item = static_cast<unsigned char>(Pattern[P]);
        if (Item == ']' && !First)
            break;
        First = false;
        if (Item == '[' && P + 1 < Pattern.size() && Pattern[P + 1] == ':') {
            const std::size_t End = Pattern.find(":]", P + 2);
            if (End == std::string::npos)
                return false;
            Found |= InClass(Pattern.substr(P + 2, End - P - 2), C);
            P = End + 2;
            continue;
        }
        if (P + 2 < Pattern.size() && Pattern[P + 1] == '-' && Pattern[P + 2] != ']') {
            const unsigned char Low = Fold(Item), High = Fold(static_cast<unsigned char>(Pattern[P + 2]));
            Found |= Low <= Folded && Folded <= High;
            P += 3;
            continue;
        }
        Found |= Fold(Item) == Folded;
        ++P;
    }
    In = Found != Negate;
    Next = P + 1;
    return true;
}

} // namespace

namespace platform {

bool MatchPattern(const std::string& Pattern, const std::string& Text) {
    std::size_t P = 0, T = 0;
    // Where the last '*' was and how much of the text it has taken: a mismatch later gives it one
    // more character and tries again.
    std::size_t StarP = std::string::npos, StarT = 0;
    while (T < Text.size()) {
        const unsigned char C = static_cast<unsigned char>(Text[T]);
        if (P < Pattern.size()) {
            const char Item = Pattern[P];
            if (Item == '*') {
                StarP = P++;
                StarT = T;
                continue;
            }
            if (Item == '?') {
                ++P;
                ++T;
                continue;
            }
            bool In = false;
            std::size_t Next = 0;
            if (Item == '[' && Bracket(Pattern, P, C, In, Next)) {
                if (In) {
                    P = Next;
                    ++T;
                    continue;
                }
            } else if (Fold(static_cast<unsigned char>(Item)) == Fold(C)) {
                ++P;
                ++T;
                continue;
            }
        }
        if (StarP == std::string::npos)
            return false;
        P = StarP + 1;
        T = ++StarT;
    }
    while (P < Pattern.size() && Pattern[P] == '*')
        ++P;
    return P == Pattern.size();
}

} // namespace platform
