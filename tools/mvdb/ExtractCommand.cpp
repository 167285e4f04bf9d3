// mvdb extract: the records named, to standard output, a file or a folder.
#include "Commands.h"

#include "Common.h"
#include "ExtractFiles.h"
#include "Text.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/ReplaceFile.h>

#include <cstdio>

namespace {

bool WriteFd(int Fd, const std::uint8_t* Data, std::size_t Size) {
    while (Size > 0) {
        const std::int64_t n = platform::WriteFile(Fd, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes one record's content to the file Out. A regular file (or a new one) is replaced whole, so
// a failed write leaves no partial file and an older file as it was; anything else (a device, a
// pipe) is written in place.
bool WriteOutputFile(const std::string& Out, const TMemoryStream& Content, std::string& Reason) {
    platform::TFileStatus st;
    const auto size = static_cast<std::size_t>(const_cast<TMemoryStream&>(Content).Size());
    if (platform::PathStatus(Out, st) && st.Kind != platform::TFileKind::Regular &&
        st.Kind != platform::TFileKind::Folder) {
        const int fd = platform::OpenFile(Out, platform::omWrite);
        const bool written = fd >= 0 && WriteFd(fd, Content.Memory(), size);
        const int error = errno;
        if (fd >= 0)
            platform::CloseFile(fd);
        if (!written)
            Reason = std::strerror(error);
        return written;
    }
    TReplaceFile file;
    if (!file.Begin(Out, Reason))
        return false;
    if (!WriteFd(file.Fd(), Content.Memory(), size)) {
        Reason = std::strerror(errno);
        return false; // file removes the temporary file
    }
    return file.Commit(Reason);
}

} // namespace

int Extract(const std::string& Archive, const std::vector<std::string>& Selectors, const TExtractOptions& Options,
            const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    // One pass over the archive inflates at most what its size allows, however its records overlap.
    TInflateBudget budget(*db);
    std::vector<std::string> unmatched;
    const std::vector<std::size_t> chosen = Select(*db, Selectors, false, unmatched);
    std::size_t failed = unmatched.size();
    for (const auto& u : unmatched)
        std::fprintf(stderr, "%s\n", RecordMessage(Archive, u, "no such record").c_str());

    if (Options.Dir) {
        failed += ExtractInto(*db, Archive, chosen, *Options.Dir, Options);
        return FinishOutput(failed ? ExitFailed : ExitOk);
    }
    const bool toFile = Options.Out && *Options.Out != "-";
    if (toFile && chosen.size() > 1) {
        Error(Archive, "-o takes one record, and " + std::to_string(chosen.size()) +
                           " match; use -C DIR to extract several");
        return ExitFailed;
    }
    // One pass: a record chosen under several keys is read once, as verify and extract-all read it.
    std::vector<bool> wanted(db->Records().size());
    for (std::size_t i : chosen)
        wanted[i] = true;
    TRecordLoad load(*db, [&](std::size_t Index, const std::string&) { return Index < wanted.size() && wanted[Index]; }, false);
    const std::vector<TRecordInfo> records = db->Records();
    for (std::size_t i : chosen) {
        const std::string& key = records[i].Key;
        std::shared_ptr<TMemoryStream> content;
        reason = HiddenReason(*db, key, i);
        if (!reason.empty() || !ReadRecordContent(load, *db, key, content, reason)) {
            std::fprintf(stderr, "%s\n", RecordMessage(Archive, key, reason).c_str());
            ++failed;
            continue;
        }
        if (toFile) {
            if (!WriteOutputFile(*Options.Out, *content, reason)) {
                std::fprintf(stderr, "%s\n",
                             RecordMessage(Archive, key, "cannot write " + ShownText(*Options.Out) + ": " + reason)
                                 .c_str());
                ++failed;
            }
        } else {
            TOutput::Write(content->Memory(), static_cast<std::size_t>(content->Size()));
        }
    }
    return FinishOutput(failed ? ExitFailed : ExitOk);
}

