#pragma once
// Replacing a file whole: the new content goes to a temporary file beside it, which is synced and
// renamed over the old one only when it is complete, and the folder is synced after the rename. A
// crash leaves the old file or the new one, never neither; a failure, SIGINT, SIGTERM or SIGHUP
// leaves the old one and removes the temporary file. The temporary file is locked while it is
// written, so one that a killed run left (SIGKILL, a power cut) is known for stale: the next Begin
// for the same target removes it.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/Stream.h>

#include <string>

// A stream over a file descriptor that keeps the errno of its last failure.
class TFdStream final : public TStream {
public:
    explicit TFdStream(int Fd) : FFd(Fd) {}
    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override;
    int LastError() const { return FError; }

private:
    int FFd;
    int FError = 0;
};

class TReplaceFile {
public:
    TReplaceFile() = default;
    ~TReplaceFile(); // removes the temporary file unless Commit succeeded
    TReplaceFile(const TReplaceFile&) = delete;
    TReplaceFile& operator=(const TReplaceFile&) = delete;

    // Makes the temporary file beside Target (a symbolic link is followed to the file it names).
    // It gets the mode and, where permitted, the owner of the file it replaces; a new file gets
    // 0666 less the umask. False with the system's reason.
    bool Begin(const std::string& Target, std::string& Reason);
    TFdStream& Stream() { return *FStream; }
    int Fd() const { return FFd; }
    // The system's reason for the last failed write, as "No space left on device".
    std::string WriteError() const;
    // Syncs and closes the temporary file, renames it over the target and syncs the folder.
    bool Commit(std::string& Reason);
    // Removes the temporary file now.
    void Abandon();

private:
    std::string FTarget; // the file that is replaced, links resolved
    std::string FTemp;
    int FFd = -1;
    std::unique_ptr<TFdStream> FStream;
    bool FArmed = false; // registered for removal on a signal
};

// While it lives, SIGINT, SIGTERM or SIGHUP (on Windows Ctrl-C, Ctrl-Break or closing the console)
// remove the file Name of the folder open as Folder before the program ends by them, as they remove
// a TReplaceFile's temporary file: for a file written under a temporary name of its own and renamed
// into place by its writer. One at a time, and not while a TReplaceFile is under way.
class TRemoveOnInterrupt {
public:
    TRemoveOnInterrupt(int Folder, const std::string& Name);
    ~TRemoveOnInterrupt();
    TRemoveOnInterrupt(const TRemoveOnInterrupt&) = delete;
    TRemoveOnInterrupt& operator=(const TRemoveOnInterrupt&) = delete;
};

// An exclusive lock on the folder that holds Target (links resolved), kept while it lives. mvdb
// takes it around every rewrite, from reading the old archive to the rename, so two updates of one
// archive run one after the other and neither copies an archive the other is replacing. Readers
// never take it. A folder that cannot be opened for the lock is rewritten without one.
class TFolderLock {
public:
    explicit TFolderLock(const std::string& Target);
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int FFd = -1;
};
