/*
 * Keeps one line on standard error that Step redraws in place and Clear wipes. Message and the
 * destructor wipe it first, so that other text does not run into it.
 */
#include "Progress.h"

#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Terminal.h>

#include <cstdio>

TProgress::TProgress(std::string Verb, std::size_t Total, std::uint64_t TotalBytes)
    : FVerb(std::move(Verb)), FTotal(Total), FTotalBytes(TotalBytes), FEnabled(!FSilenced && platform::IsTerminal(platform::StandardError)) {}

TProgress::~TProgress() {
    Clear();
}

void TProgress::Step(std::size_t Done, const std::string& What, std::uint64_t Bytes) {
    if (!FEnabled)
        return;
    // Redrawing costs more than a small record; a few times a second is enough to see it move.
    const auto now = std::chrono::steady_clock::now();
    // The first and the last item are drawn at once, others at least 100 ms after the last
    // drawing. FDrawn stays set after Clear, so the limit holds then too.
    if (FDrawn && now - FLast < std::chrono::milliseconds(100) && Done != FTotal)
        return;
    FLast = now;
    char head[96];
    if (FTotalBytes > 0)
        std::snprintf(head, sizeof head, "%s %zu/%zu (%.0f%%) ", FVerb.c_str(), Done, FTotal,
                      100.0 * static_cast<double>(Bytes) / static_cast<double>(FTotalBytes));
    else
        std::snprintf(head, sizeof head, "%s %zu/%zu ", FVerb.c_str(), Done, FTotal);
    std::string line = head;
    line += What;
    std::size_t width = 80;
    if (const int columns = platform::TerminalColumns(platform::StandardError); columns > 1)
        width = std::size_t(columns);
    if (line.size() >= width) {
        // Cut at a character boundary, not inside a UTF-8 sequence.
        std::size_t cut = width - 1;
        // At width 80 the cut starts at 79, leaving the last column free; if byte 79 continues a
        // two-byte character, it moves to 78 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    // Erasing to the end of the line removes what a longer text left behind.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    FShown = true;
    FDrawn = true;
}

void TProgress::Message(const std::string& Line) {
    Clear();
    std::fprintf(stderr, "%s\n", Line.c_str());
    std::fflush(stderr);
}

void TProgress::Clear() {
    if (!FShown)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    FShown = false;
}
