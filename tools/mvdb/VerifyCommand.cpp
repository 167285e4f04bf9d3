// mvdb verify: every record read and checked.
#include "Commands.h"

#include "Common.h"
#include "Progress.h"
#include "Text.h"

#include <soundsystem/platform/Terminal.h>

#include <unordered_map>

int Verify(const std::string& Archive, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    TInflateBudget budget(*db);
    std::vector<TRecordInfo> records = db->Records();
    std::uint64_t totalBytes = 0;
    for (const auto& r : records)
        totalBytes += r.PackedSize;
    TProgress progress("verify", records.size(), totalBytes);
    // The OK and FAILED lines share the screen with the read-out when both go to the terminal.
    const bool stdoutIsTerminal = platform::IsTerminal(platform::StandardOutput);
    std::uint64_t done = 0;
    std::size_t failed = 0;
    std::unordered_map<std::uint32_t, std::pair<bool, std::string>> checked; // offset to verdict
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& key = records[i].Key;
        progress.Step(i + 1, DisplayText(key), done);
        done += records[i].PackedSize;
        reason = HiddenReason(*db, key, i);
        bool ok = false;
        // Entries with one offset are one record listed under several keys: it is read once.
        const auto alias = checked.find(records[i].Offset);
        if (reason.empty() && alias != checked.end()) {
            ok = alias->second.first;
            reason = alias->second.second;
        } else if (reason.empty()) {
            TMemoryStream content;
            ok = ReadRecordContent(*db, key, content, reason);
            checked.emplace(records[i].Offset, std::make_pair(ok, reason));
        }
        if (stdoutIsTerminal)
            progress.Clear();
        if (ok) {
            if (!Quiet)
                TOutput::Print("OK      " + DisplayText(key) + "\n");
        } else {
            ++failed;
            TOutput::Print("FAILED  " + DisplayText(key) + ": " + reason + "\n");
            TOutput::Flush();
            progress.Message(RecordMessage(Archive, key, reason));
        }
        if (stdoutIsTerminal)
            TOutput::Flush();
    }
    if (failed > 0) {
        progress.Message("mvdb: " + ShownText(Archive) + ": " + std::to_string(failed) + " of " +
                         std::to_string(records.size()) + " records failed");
        return FinishOutput(ExitFailed);
    }
    return FinishOutput(ExitOk);
}

