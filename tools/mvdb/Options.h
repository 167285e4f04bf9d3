#pragma once
// The command line of mvdb: every command's options, parsed and checked in one place.

#include "Commands.h"

#include <string>
#include <vector>

struct TCommandLine {
    enum class TCommand { Create, Add, Remove, List, Extract, ExtractAll, Verify };
    TCommand Command = TCommand::Verify;
    std::string Archive, KeyFile;
    std::vector<std::string> Selectors; // remove's and extract's KEYs
    TStoreOptions Store;                // create's and add's
    TExtractOptions Extract;
    std::string Dir; // extract-all's
    bool Json = false;
};

// Parses the command line into Line, setting -q and -v. Returns -1 when the command is to run, or
// the exit status when there is nothing more to do: help or the version printed (0), a usage error
// reported (2).
int ParseCommandLine(int argc, char** argv, TCommandLine& Line);
