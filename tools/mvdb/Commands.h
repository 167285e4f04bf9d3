#pragma once
// The commands of mvdb, one file each; each returns the exit status.

#include "Common.h"
#include "Store.h"

#include <optional>
#include <string>
#include <vector>

struct TExtractOptions {
    std::optional<std::string> Out; // -o
    std::optional<std::string> Dir; // -C, or extract-all's folder
    bool KeepOld = false;
};


int Create(const std::string& Archive, const TStoreOptions& Options);
int Add(const std::string& Archive, const TStoreOptions& Options);
int Remove(const std::string& Archive, const std::vector<std::string>& Selectors);
int List(const std::string& Archive, bool Json);
int Extract(const std::string& Archive, const std::vector<std::string>& Selectors, const TExtractOptions& Options,
            const TKey& Cipher);
int ExtractAll(const std::string& Archive, const TExtractOptions& Options, const TKey& Cipher);
int Verify(const std::string& Archive, const TKey& Cipher);
