#pragma once
// A one-line progress read-out on standard error, shown only when standard error is a terminal, so
// pipes and logs get the messages alone.

#include <chrono>
#include <cstdint>
#include <string>

class TProgress {
public:
    // Verb names the run ("create", "verify"); Total is the number of items, TotalBytes their size.
    TProgress(std::string Verb, std::size_t Total, std::uint64_t TotalBytes);
    // No read-out at all from now on (-q); messages still print.
    static void Silence() { FSilenced = true; }
    ~TProgress();
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;

    // Item Done (1-based) named What is being worked on; Bytes were done before it.
    void Step(std::size_t Done, const std::string& What, std::uint64_t Bytes);
    // Prints a line of its own on standard error, clearing the read-out first.
    void Message(const std::string& Line);
    // Takes the read-out off the screen, before something else is printed on the terminal; the next
    // Step draws it again.
    void Clear();

private:
    static inline bool FSilenced = false;
    std::string FVerb;
    std::size_t FTotal;
    std::uint64_t FTotalBytes;
    bool FEnabled;
    bool FShown = false; // the read-out is on the screen now
    bool FDrawn = false; // it was drawn at least once
    std::chrono::steady_clock::time_point FLast{};
};
