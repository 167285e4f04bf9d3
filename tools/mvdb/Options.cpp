/*
 * Turns the argument words into a filled TCommandLine in three stages: a scan by hand for the
 * command word, a CLI11 parse that writes straight into Line through references, and checks on the
 * parsed result. The -q and -v flags go to Quiet and Verbose, outside Line, and Quiet also
 * silences TProgress. A command line that fails one stage is reported and ends there, so later
 * stages can rely on the earlier ones.
 */
#include "Options.h"

#include "ExtractPath.h"
#include "Progress.h"
#include "Text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdio>
#include <iterator>
#include <utility>

namespace {

int UsageError(const std::string& Text) {
    std::fprintf(stderr, "mvdb: %s\nRun 'mvdb --help' for usage.\n", Text.c_str());
    return ExitUsage;
}

// The program's own options, which come before the command: -q, -v (also as -qv), the help and
// the version.
bool IsProgramOption(const std::string& Word) {
    if (Word == "--quiet" || Word == "--verbose" || Word == "--help" || Word == "-h" || Word == "--version")
        return true;
    // A cluster of q and v in any order and number counts, so "-vq" passes; "-" alone fails on its
    // length and "-qx" on the x.
    return Word.size() > 1 && Word[0] == '-' && Word.find_first_not_of("qv", 1) == std::string::npos;
}

// A whole number from Low to High, told as What ("from 0 to 9") when it is not one; Shown in the
// help, as the parser's own checks show theirs.
CLI::Validator WholeNumber(long long Low, long long High, const std::string& What, const std::string& Shown) {
    // The lambda copies Low, High and What because the parser calls it after this function has
    // returned.
    return CLI::Validator(
        [=](std::string& Value) -> std::string {
            long long number = 0;
            const char* end = Value.data() + Value.size();
            const auto [at, error] = std::from_chars(Value.data(), end, number);
            // The whole word has to be the number: from_chars stops at the first byte that does
            // not fit, so "5x" leaves at short of end, and a number too large for long long comes
            // back as an error. With 0 to 9, "12" converts and then fails on High.
            if (Value.empty() || error != std::errc() || at != end || number < Low || number > High)
                return "\"" + ShownText(Value) + "\" is no whole number " + What;
            return {};
        },
        Shown);
}

} // namespace

int ParseCommandLine(int argc, char** argv, TCommandLine& Line) {
    static const char* const commands[] = {"create", "add", "remove", "list", "extract", "extract-all", "verify"};
    // The command is the first word that is no option (the program's own options take no value).
    for (int i = 1; i < argc; ++i) {
        // In "-q list a.mvdb" the -q is passed over, "list" matches and the scan stops, leaving
        // the later words to the parser. With no command at all the scan runs out, and the parser
        // asks for one or answers --help.
        const std::string word = argv[i];
        if (!word.empty() && word[0] == '-' && !IsProgramOption(word))
            return UsageError("unknown option \"" + ShownText(word) + "\" before the command");
        if (word.empty() || word[0] == '-')
            continue;
        if (std::find(std::begin(commands), std::end(commands), word) == std::end(commands)) {
            return UsageError("unknown command \"" + ShownText(word) + "\"");
        }
        break;
    }

    CLI::App app{"mvdb: makes, updates, lists, extracts and verifies MVDb archives", "mvdb"};
    app.require_subcommand(1);
    // Lets an option that a command does not know go up to the program's own, so "list a.mvdb -q"
    // works. Commands take this setting over when they are added, so it has to come before them.
    app.fallthrough(true);
    app.set_version_flag("--version", std::string("mvdb ") + MVDB_VERSION);
    app.add_flag("-q,--quiet", Quiet, "no notices, no OK lines, no progress");
    app.add_flag("-v,--verbose", Verbose, "name each record as it is written");

    // Several commands bind the same variables; they cannot overwrite each other, since
    // require_subcommand(1) admits exactly one command per run.
    std::string& archive = Line.Archive;
    std::string& keyFile = Line.KeyFile;
    std::vector<std::string>& selectors = Line.Selectors;
    TStoreOptions& store = Line.Store;
    TExtractOptions& extractOptions = Line.Extract;
    std::string& dir = Line.Dir;
    bool& json = Line.Json;

    const auto storeOptions = [&](CLI::App* command) {
        command->add_option("ARCHIVE", archive, "the archive to write")->required();
        // Not required here, since the names may come from --files-from alone; the check after the
        // parse catches a run with neither.
        command->add_option("FILE", store.Names, "files and folders to store (\"-\": names from standard input)");
        command->add_option("--key-file", keyFile, "encipher the records under the key in this file (1 to 57 bytes)");
        command->add_option("--level", store.Level, "compression level, 0 (none) to 9 (best)")
            ->check(WholeNumber(0, 9, "from 0 to 9", "INT in [0 - 9]"))
            ->capture_default_str();
        command->add_option("-T,--files-from", store.ListFiles, "read names to store from this file, one a line");
        command->add_flag("--null", store.Null, "names in lists are separated by zero bytes, not lines");
        // The upper bound is that of int, so a number that passes also fits StripComponents.
        command->add_option("--strip-components", store.Rules.StripComponents,
                            "drop this many leading components from each key")
            ->check(WholeNumber(0, std::numeric_limits<int>::max(), "of 0 or more", "NONNEGATIVE"));
        command->add_option("--prefix", store.Rules.Prefix, "put this in front of each key (\"sounds/\")");
    };
    auto* create = app.add_subcommand("create", "make a new archive of FILEs and folders, each under its path as key");
    storeOptions(create);
    auto* add = app.add_subcommand("add", "add FILEs to an archive, replacing records under the same keys");
    storeOptions(add);

    auto* remove = app.add_subcommand("remove", "remove the records KEY (keys or shell patterns) from an archive");
    remove->add_option("ARCHIVE", archive, "the archive to rewrite")->required();
    remove->add_option("KEY", selectors, "keys or shell patterns")->required();

    auto* list = app.add_subcommand("list", "show the records of an archive");
    list->add_option("ARCHIVE", archive, "the archive to read")->required();
    list->add_flag("--json", json, "print JSON");

    auto* extract = app.add_subcommand(
        "extract", "write the records KEY (keys or shell patterns such as 'sounds/*.wav') to standard output, "
                   "OUT or DIR");
    extract->add_option("ARCHIVE", archive, "the archive to read")->required();
    extract->add_option("KEY", selectors, "keys or shell patterns")->required();
    auto* outOption = extract->add_option("-o,--output", extractOptions.Out, "file to write one record to");
    extract->add_option("-C,--directory", extractOptions.Dir, "folder to write the records into, each under its key")
        ->excludes(outOption);
    extract->add_option("--key-file", keyFile, "decipher with the key in this file");
    extract->add_flag("--keep-old-files", extractOptions.KeepOld, "with -C: replace no file that exists");

    auto* extractAll = app.add_subcommand("extract-all", "write every record into DIR");
    extractAll->add_option("ARCHIVE", archive, "the archive to read")->required();
    // Kept apart in Line.Dir; main copies it into the extract options before the command runs.
    extractAll->add_option("DIR", dir, "the folder to write into")->required();
    extractAll->add_option("--key-file", keyFile, "decipher with the key in this file");
    extractAll->add_flag("--keep-old-files", extractOptions.KeepOld, "replace no file that exists");

    auto* verify = app.add_subcommand("verify", "read and check every record");
    verify->add_option("ARCHIVE", archive, "the archive to read")->required();
    verify->add_option("--key-file", keyFile, "decipher with the key in this file");

    try {
        // Help and version arrive as exceptions derived from ParseError, so their handlers have to
        // stand before the general one, which would otherwise take them.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        TOutput::Print(app.help());
        return FinishOutput(ExitOk);
    } catch (const CLI::CallForVersion& e) {
        TOutput::Print(std::string(e.what()) + "\n");
        return FinishOutput(ExitOk);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // The parser's message may quote an argument, of any length.
        const std::string text = e.what();
        return UsageError(text.size() > 300 ? ShownText(text) : text);
    }
    // Tested after the parse because the two may stand apart, one before the command and one after
    // it, or together as "-qv", which the scan lets through.
    if (Quiet && Verbose) {
        std::fprintf(stderr, "mvdb: -q and -v cannot go together\n");
        return ExitUsage;
    }
    // Has to happen before a command builds its TProgress, which reads the flag once, in its
    // constructor.
    if (Quiet)
        TProgress::Silence();
    const std::pair<CLI::App*, TCommandLine::TCommand> parsed[] = {
        {create, TCommandLine::TCommand::Create},   {add, TCommandLine::TCommand::Add},
        {remove, TCommandLine::TCommand::Remove},   {list, TCommandLine::TCommand::List},
        {extract, TCommandLine::TCommand::Extract}, {extractAll, TCommandLine::TCommand::ExtractAll},
        {verify, TCommandLine::TCommand::Verify}};
    for (const auto& [command, which] : parsed)
        if (command->parsed())
            Line.Command = which;
    using TCommand = TCommandLine::TCommand;
    // A FILE of "-" also becomes a list file of that name, which ReadNameList takes as standard
    // input.
    for (const auto& name : store.Names)
        if (name == "-")
            store.ListFiles.push_back("-");
    if ((Line.Command == TCommand::Create || Line.Command == TCommand::Add) && store.Names.empty() &&
        store.ListFiles.empty()) {
        std::fprintf(stderr, "mvdb: no files named (give FILEs, \"-\" or --files-from)\n");
        return ExitUsage;
    }
    // The archive is written in place as its records come, so it cannot go to a pipe.
    if ((Line.Command == TCommand::Create || Line.Command == TCommand::Add || Line.Command == TCommand::Remove) &&
        Line.Archive == "-")
        return UsageError("an archive cannot be written to standard output (it is written in place as its records "
                          "come); name a file, ./- for one named \"-\"");
    if (!store.Rules.Prefix.empty()) {
        // A prefix that extraction would refuse would make every key unextractable.
        std::vector<std::string> parts;
        std::string reason;
        // The prefix goes in front of a key as it stands, so it is tried with a sample name behind
        // it: "sounds/" is judged as "sounds/name". Only the verdict and the reason are used, not
        // parts.
        if (!KeyToRelativePath(store.Rules.Prefix + "name", parts, reason))
            return UsageError("--prefix " + ShownText(store.Rules.Prefix) +
                              ": keys under it would be refused on extraction: " + reason);
    }
    return -1;
}
