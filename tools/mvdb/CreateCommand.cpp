// mvdb create: a new archive of the files and folders named.
#include "Commands.h"

#include "Common.h"
#include "Text.h"
#include "Store.h"

#include <soundsystem/platform/ReplaceFile.h>

int Create(const std::string& Archive, const TStoreOptions& Options) {
    std::vector<TInputFile> files;
    if (!GatherInputs(Archive, Options, files))
        return ExitFailed;
    std::vector<TPlanItem> plan;
    for (const auto& f : files)
        plan.push_back({nullptr, &f});
    TFolderLock lock(Archive);
    return WriteArchive("create", Archive, plan, nullptr, Options);
}

