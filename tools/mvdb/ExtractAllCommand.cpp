// mvdb extract-all: every record into a folder.
#include "Commands.h"

#include "Common.h"
#include "Text.h"
#include "ExtractFiles.h"

int ExtractAll(const std::string& Archive, const TExtractOptions& Options, const TKey& Cipher) {
    std::string reason;
    auto db = OpenArchive(Archive, Cipher, reason);
    if (!db) {
        Error(Archive, reason);
        return ExitFailed;
    }
    TInflateBudget budget(*db);
    std::vector<std::size_t> all(db->Records().size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    const std::size_t failed = ExtractInto(*db, Archive, all, *Options.Dir, Options);
    return FinishOutput(failed ? ExitFailed : ExitOk);
}

