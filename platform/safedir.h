#pragma once

#include "entryfacts_p.h"

#include <QString>
#include <QVector>

#include <memory>

namespace zev::native {
class SafeDir;
class SafeFile;
class ActAsUser;
} // namespace zev::native

// File work of the elevated install tool in folders that others can write:
// every step starts from an open directory and no link is ever followed.
namespace platform {

struct FsResult
{
    enum Status { Ok, NotFound, Link, WrongType, WrongOwner, Failed };
    Status status = Ok;
    QString text;

    bool ok() const { return status == Ok; }
};

using FileFacts = zev::native::FileFacts;
using NewEntryRights = zev::native::NewEntryRights;

class SafeFile
{
public:
    SafeFile();
    ~SafeFile();
    SafeFile(SafeFile &&) noexcept;
    SafeFile &operator=(SafeFile &&) noexcept;

    bool isOpen() const;
    qint64 read(char *buffer, qint64 size); // 0 at the end, -1 on failure
    FsResult write(const char *buffer, qint64 size);
    FsResult facts(FileFacts &facts) const;
    FsResult applyRights(const NewEntryRights &rights, bool executable);
    FsResult flush();
    // The FileVersion text of its version resource, read through this open
    // file; empty when it has none.
    QString fileVersion() const;
    // Makes this file the process's standard output and error: the log of a
    // privileged run, which never writes where its caller could hold it up.
    FsResult takeOverDiagnostics();
    // Lets the account `uid` read this file, and nothing more: an access-list
    // entry beside a mode that keeps the group and others out (POSIX). Not
    // available on Windows yet (Failed).
    FsResult grantRead(uint uid);
    // Starts writing the given bytes to the disk without waiting for it, so
    // that a later flush finds less left to do. Best effort: no result.
    void startWriteback(qint64 offset, qint64 size);

private:
    friend class SafeDir;
    std::unique_ptr<zev::native::SafeFile> native_;
};

class SafeDir
{
public:
    SafeDir();
    ~SafeDir();
    SafeDir(SafeDir &&) noexcept;
    SafeDir &operator=(SafeDir &&) noexcept;

    // A directory named by a trusted absolute path; it must not be a link itself.
    static FsResult openTop(const QString &path, SafeDir &out);
    // The privileged side's own folder, closed to every other account.
    static FsResult openPrivateBase(SafeDir &out);
    // Where the privileged side leaves logs that the accounts it worked for
    // may read: a folder only it may change, that others may pass through
    // (POSIX, as root: /var/log/zev-update). NotFound elsewhere.
    static FsResult openSharedLogBase(SafeDir &out);

    bool isOpen() const;
    FsResult openDir(const QString &relative, bool create, const NewEntryRights &rights,
                     SafeDir &out) const;
    FsResult openDir(const QString &relative, SafeDir &out) const;
    FsResult openFile(const QString &relative, SafeFile &out, FileFacts &facts) const;
    FsResult createFile(const QString &name, SafeFile &out) const;
    FsResult replace(const QString &from, const QString &to) const;
    // Renames the file `from` to `to` in `target` (not a link, not a folder
    // at either end), replacing a file there. Both folders must be reached
    // through one mount of one file system: see canMoveTo.
    FsResult moveTo(const QString &from, const SafeDir &target, const QString &to) const;
    // Whether moveTo can rename from this folder into `target`: one file
    // system, and on POSIX one mount of it (a bind mount refuses renames).
    bool canMoveTo(const SafeDir &target) const;
    FsResult removeFile(const QString &name) const;
    FsResult removeTree(const QString &name) const;
    FsResult entryFacts(const QString &name, FileFacts &facts) const;
    FsResult facts(FileFacts &facts) const;
    FsResult flush() const;
    // Room its file system leaves to unprivileged accounts (root's reserve
    // not counted).
    FsResult spaceForUsers(quint64 &bytes) const;
    FsResult tryLock(bool &held) const;

private:
    std::unique_ptr<zev::native::SafeDir> native_;
};

// While it lives, this thread opens and removes files with the rights of
// the given account (the invoking user of an elevated run). Not `enabled`:
// nothing changes (the process already acts for itself).
class ActAsUser
{
public:
    ActAsUser(uint uid, uint gid, bool enabled = true);
    ~ActAsUser();
    bool active() const;

private:
    std::unique_ptr<zev::native::ActAsUser> native_;
};

// See zev::native::resetInheritedProcessState. False: a limit that would cut
// a copy short stays in force.
bool resetInheritedProcessState();

// Whether `name`, one component of a relative path, names exactly the entry
// a system call reaches on every system: not "." or "..", no control
// character (NUL included), no "/", "\\" or ":", no trailing dot or space,
// no "~1"-style short-name form.
bool isPlainEntryName(const QString &name);

// The path of SafeDir::openPrivateBase's folder.
QString privateBasePath();
// The path of SafeDir::openSharedLogBase's folder; empty where there is none.
QString sharedLogBasePath();
// The account this process runs as (POSIX uid; 0 on Windows).
uint processAccountId();

} // namespace platform
