// mvdb add: files added to an archive, replacing the records under their keys.
#include "Commands.h"

#include "Common.h"
#include "Text.h"
#include "Store.h"

#include <soundsystem/platform/ReplaceFile.h>

#include <set>
#include <unordered_map>

int Add(const std::string& Archive, const TStoreOptions& Options) {
    std::vector<TInputFile> files;
    if (!GatherInputs(Archive, Options, files))
        return ExitFailed;
    TFolderLock lock(Archive); // held until the new archive is in place
    TOldArchive old;
    bool missing = false;
    if (!OpenForUpdate(Archive, true, old, missing))
        return ExitFailed;
    // A file whose key the archive has takes the place of the first record under that key, and
    // every other record under it goes; the rest of the files come after the kept records.
    std::unordered_map<std::string, const TInputFile*> byKey;
    for (const auto& f : files)
        byKey.emplace(Folded(f.Key), &f);
    std::set<const TInputFile*> placed;
    std::vector<TPlanItem> plan;
    for (const auto& r : old.Db.Records()) {
        auto it = byKey.find(Folded(r.Key));
        if (it == byKey.end()) {
            plan.push_back({&r, nullptr});
        } else if (placed.insert(it->second).second) {
            plan.push_back({nullptr, it->second});
        }
    }
    for (const auto& f : files)
        if (!placed.count(&f))
            plan.push_back({nullptr, &f});
    return WriteArchive("add", Archive, plan, old.File.get(), Options);
}

