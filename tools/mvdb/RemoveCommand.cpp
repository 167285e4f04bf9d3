// mvdb remove: an archive rewritten without the records named.
#include "Commands.h"

#include "Common.h"
#include "Text.h"
#include "Store.h"

#include <soundsystem/platform/ReplaceFile.h>

int Remove(const std::string& Archive, const std::vector<std::string>& Selectors) {
    TFolderLock lock(Archive); // held until the new archive is in place
    TOldArchive old;
    bool missing = false;
    if (!OpenForUpdate(Archive, false, old, missing))
        return ExitFailed;
    std::vector<std::string> unmatched;
    const std::vector<std::size_t> chosen = Select(old.Db, Selectors, true, unmatched);
    for (const auto& u : unmatched)
        Error(Archive, ShownText(u) + ": no such record");
    if (!unmatched.empty())
        return ExitFailed; // nothing is removed unless everything named is there
    std::vector<bool> drop(old.Db.Records().size());
    for (std::size_t i : chosen)
        drop[i] = true;
    std::vector<TPlanItem> plan;
    for (std::size_t i = 0; i < drop.size(); ++i) {
        if (!drop[i])
            plan.push_back({&old.Db.Records()[i], nullptr});
        else if (Verbose)
            TOutput::Print(DisplayText(old.Db.Records()[i].Key) + "\n");
    }
    TKey none;
    TStoreOptions options;
    options.Cipher = &none;
    return WriteArchive("remove", Archive, plan, old.File.get(), options);
}

