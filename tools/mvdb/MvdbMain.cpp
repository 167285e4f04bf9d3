// mvdb: makes, updates, lists, extracts and verifies archives.
//
// Exit status: 0 when everything asked for was done, 1 when an archive or a record could not be
// read, written or verified, 2 for a usage error (including an unusable key file).

#include "Commands.h"
#include "Common.h"
#include "Options.h"

#include <soundsystem/platform/Arguments.h>
#include <soundsystem/platform/Terminal.h>

int main(int argc, char** argv) {
    // File names and keys are UTF-8 on every system, on the command line too.
    platform::TArguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    platform::PrepareTerminal();
    TOutput::GuardStandardDescriptors();
    TCommandLine line;
    if (const int status = ParseCommandLine(argc, argv, line); status >= 0)
        return status;
    using TCommand = TCommandLine::TCommand;
    try {
        TKey cipher;
        if (!line.KeyFile.empty())
            cipher.Load(line.KeyFile);
        TStoreOptions& store = line.Store;
        store.Cipher = &cipher;
        switch (line.Command) {
        case TCommand::Create:
        case TCommand::Add:
            return FinishOutput(line.Command == TCommand::Create ? Create(line.Archive, store) : Add(line.Archive, store));
        case TCommand::Remove:
            return FinishOutput(Remove(line.Archive, line.Selectors));
        case TCommand::List:
            return List(line.Archive, line.Json);
        case TCommand::Extract:
            return Extract(line.Archive, line.Selectors, line.Extract, cipher);
        case TCommand::ExtractAll:
            line.Extract.Dir = line.Dir;
            return ExtractAll(line.Archive, line.Extract, cipher);
        case TCommand::Verify:
            return Verify(line.Archive, cipher);
        }
        return ExitUsage;
    } catch (const EUsage& e) {
        std::fprintf(stderr, "mvdb: %s\n", e.Text.c_str());
        return ExitUsage;
    } catch (const std::exception& e) {
        Error(line.Archive, e.what());
        return ExitFailed;
    }
}
