#pragma once
// Writing archives for create, add and remove: the files to store, and a new archive written beside
// the old one and put in its place.

#include "Common.h"
#include "Inputs.h"

#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Stream.h>

#include <memory>
#include <string>
#include <vector>

struct TStoreOptions {
    const TKey* Cipher = nullptr;
    int Level = 6;
    TKeyRules Rules;
    std::vector<std::string> Names;
    std::vector<std::string> ListFiles; // --files-from, and "-" among the names
    bool Null = false;
};

// The files to store, their keys checked: nothing is written unless every one can be.
bool GatherInputs(const std::string& Archive, const TStoreOptions& Options, std::vector<TInputFile>& Files);

// One entry of a rewritten archive: a record copied from the old one, or a file to store.
struct TPlanItem {
    const TRecordInfo* Old = nullptr;
    const TInputFile* File = nullptr;
};

// Writes the planned archive to a temporary file and puts it in place of Archive.
int WriteArchive(const char* Verb, const std::string& Archive, const std::vector<TPlanItem>& Plan,
                 TStream* OldArchive, const TStoreOptions& Options);

// The old archive of an update, held open (and so locked against writers) while it is copied.
struct TOldArchive {
    std::unique_ptr<TFileStream> File;
    TMVDb Db;
};

// Opens the archive to update; a missing one counts as empty when MayBeMissing.
bool OpenForUpdate(const std::string& Archive, bool MayBeMissing, TOldArchive& Old, bool& Missing);
