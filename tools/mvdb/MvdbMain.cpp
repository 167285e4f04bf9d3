// mvdb: makes, updates, lists, extracts and verifies archives.
//
// Exit status: 0 when everything asked for was done, 1 when an archive or a record could not be
// read, written or verified, 2 for a usage error (including an unusable key file).

#include "Commands.h"
#include "Common.h"
#include "ExtractPath.h"
#include "Options.h"

#include "platform/Arguments.h"
#include "platform/Terminal.h"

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
        for (const auto& name : store.Names)
            if (name == "-")
                store.ListFiles.push_back("-");
        // The archive is written in place as its records come, so it cannot go to a pipe.
        const bool writes =
            line.Command == TCommand::Create || line.Command == TCommand::Add || line.Command == TCommand::Remove;
        if (writes && line.Archive == "-")
            throw EUsage{"an archive cannot be written to standard output (it is written in place as its records "
                         "come); name a file, ./- for one named \"-\""};
        if (!store.Rules.Prefix.empty()) {
            // A prefix that extraction would refuse would make every key unextractable.
            std::vector<std::string> parts;
            std::string reason;
            if (!KeyToRelativePath(store.Rules.Prefix + "name", parts, reason))
                throw EUsage{"--prefix " + ShownText(store.Rules.Prefix) + ": keys under it would be refused on "
                                                                           "extraction: " + reason};
        }
        switch (line.Command) {
        case TCommand::Create:
        case TCommand::Add:
            if (store.Names.empty() && store.ListFiles.empty())
                throw EUsage{"no files named (give FILEs, \"-\" or --files-from)"};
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
