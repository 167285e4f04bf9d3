#pragma once
// Writing records as files below a folder, each under its key as a path: extract -C and extract-all.

#include "Commands.h"

#include <soundsystem/archive/MorvaneDb.h>

#include <cstddef>
#include <string>
#include <vector>

// Writes the records at Indices into Dir. Returns the number of records that failed.
std::size_t ExtractInto(TMVDb& Db, const std::string& Archive, const std::vector<std::size_t>& Indices,
                        const std::string& Dir, const TExtractOptions& Options);
