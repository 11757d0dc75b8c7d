#pragma once

#include "entryfacts_p.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// File work for a program with more rights than the folders it works in.
// Every open, creation, rename and removal starts from a directory that is
// already open and refuses links (symbolic links, junctions, any reparse
// point) on every component, so a path is never looked up twice and a link
// planted by someone else is never followed.
namespace zev::native {

#ifdef _WIN32
using NativeHandle = void *;
#else
using NativeHandle = int;
#endif

enum class FsStatus {
    Ok,
    NotFound,
    Link,       // a component is a link or reparse point
    WrongType,  // a directory where a file belongs, a FIFO, a device, ...
    WrongOwner, // not owned by the expected account, or linked more than once
    Failed,
};

struct FsResult
{
    FsStatus status = FsStatus::Ok;
    std::wstring text; // the system's words for what went wrong

    bool ok() const { return status == FsStatus::Ok; }
};

// Owns one open file or directory.
class Handle
{
public:
    Handle() = default;
    explicit Handle(NativeHandle handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(Handle &&other) noexcept;
    Handle &operator=(Handle &&other) noexcept;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    bool valid() const;
    NativeHandle get() const { return handle_; }
    void reset();

private:
#ifdef _WIN32
    NativeHandle handle_ = nullptr;
#else
    NativeHandle handle_ = -1;
#endif
};

class SafeFile
{
public:
    // Bytes read, 0 at the end, -1 on failure.
    std::int64_t read(char *buffer, std::int64_t size);
    // False unless all bytes were written.
    bool write(const char *buffer, std::int64_t size, FsResult &result);
    FsResult facts(FileFacts &facts) const;
    // Mode (POSIX) and owner as `rights` say for a file, executable or not.
    FsResult applyRights(const NewEntryRights &rights, bool executable);
    FsResult flush();
    // The FileVersion text of its version resource; empty when it has none.
    std::wstring fileVersion() const;
    // Makes this file the process's standard output and error, where its
    // diagnostics go.
    FsResult takeOverDiagnostics();
    // Read access for account `uid` alone besides the owner (POSIX ACL).
    FsResult grantRead(unsigned uid);
    // Begins writeback of the range and returns at once (Linux); elsewhere
    // nothing happens and the later flush does all of it.
    void startWriteback(std::int64_t offset, std::int64_t size);
    bool valid() const { return handle_.valid(); }

    Handle handle_;
};

class SafeDir
{
public:
    // Opens a directory named by a trusted absolute path. Links in the path
    // above it are the system's business; the directory itself must not be one.
    static FsResult openTop(const std::wstring &path, SafeDir &out);

    // Walks `relative` ("/"-separated; on Windows also "\"), refusing links
    // on every component; missing directories are made when `create` is set.
    FsResult openDir(const std::wstring &relative, bool create, const NewEntryRights &rights,
                     SafeDir &out) const;
    // Opens an existing file for reading without blocking on it (a FIFO
    // never holds the caller up); its facts come with it for the caller to judge.
    FsResult openFile(const std::wstring &relative, SafeFile &out, FileFacts &facts) const;
    // A new, empty file of this single name, writable only by its creator;
    // whatever had the name before (a file, a link) is removed first.
    FsResult createFile(const std::wstring &name, SafeFile &out) const;
    // Renames within this directory, replacing the target (never a directory).
    FsResult replace(const std::wstring &from, const std::wstring &to) const;
    // Renames the file `from` to `to` in `target`, a folder on the same
    // file system, replacing a file there.
    FsResult moveTo(const std::wstring &from, const SafeDir &target, const std::wstring &to) const;
    bool canMoveTo(const SafeDir &target) const;
    // Removes one entry that is not a directory; a link goes itself, never
    // its target. A missing entry counts as removed.
    FsResult removeFile(const std::wstring &name) const;
    // Removes one entry and, when it is a directory, everything below it,
    // without following any link. A missing entry counts as removed.
    FsResult removeTree(const std::wstring &name) const;
    // Facts of one entry without following it; NotFound, Link or Ok.
    FsResult entryFacts(const std::wstring &name, FileFacts &facts) const;
    FsResult facts(FileFacts &facts) const;
    // Writes back what is cached for this directory's file system.
    FsResult flush() const;
    // Bytes its file system still gives to an account without privileges:
    // what is left of root's reserve is not counted.
    FsResult spaceForUsers(std::uint64_t &bytes) const;
    // An exclusive lock on this directory, held until it is closed or the
    // process ends. `held` false: someone else has it.
    FsResult tryLock(bool &held) const;
    bool valid() const { return handle_.valid(); }

    Handle handle_;
#ifdef _WIN32
    // The folder's path stays bound to it: it and every folder above it are
    // held open without delete sharing, so none can be renamed or replaced.
    std::wstring path_;
    std::vector<std::shared_ptr<Handle>> ancestors_;
    mutable Handle lock_;
#endif
};

// For as long as it lives, the calling thread opens and removes files with
// the file-system rights of another account (POSIX: per-thread fs ids and
// groups; Windows elevates within the same account and changes nothing).
class ActAsUser
{
public:
    ActAsUser(unsigned uid, unsigned gid, const std::vector<unsigned> &groups);
    ~ActAsUser();
    ActAsUser(const ActAsUser &) = delete;
    ActAsUser &operator=(const ActAsUser &) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
    std::vector<unsigned> savedGroups_;
    unsigned savedUid_ = 0;
    unsigned savedGid_ = 0;
};

// Supplementary groups of an account, for ActAsUser.
std::vector<unsigned> groupsOf(unsigned uid, unsigned gid);

// Undoes what a caller may have left to a privileged program: a umask,
// resource limits that would cut copies short, ignored or blocked signals,
// closed standard descriptors; when privileged, the standard descriptors
// themselves (all three then lead to the null device, see
// SafeFile::takeOverDiagnostics). Signals that a terminal sends are ignored,
// so that a half-done install is not stopped from the keyboard. False when
// a limit that would cut a copy short could not be lifted (a system that
// denies even root that): then nothing may be started that cannot finish.
bool resetInheritedProcessState();

// Where the privileged side keeps what only it may write (backups, journal):
// created when missing, owned by the process's account and closed to others.
std::wstring privateBasePath();
FsResult openPrivateBase(SafeDir &out);

// Where the privileged side leaves logs its users may read: owned by it,
// changed by nobody else, passable by all. Empty path, NotFound: none.
std::wstring sharedLogBasePath();
FsResult openSharedLogBase(SafeDir &out);

// The account the process runs as (POSIX effective uid; 0 on Windows).
unsigned processAccountId();

} // namespace zev::native
