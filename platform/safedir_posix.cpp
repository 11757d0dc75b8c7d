/*
 * Does file work through open descriptors rather than paths. A SafeDir starts from openTop or one
 * of the two base folders; openDir walks down from it one component at a time, and files are
 * opened, created, renamed or removed relative to the descriptor reached, their names first split
 * and checked by components(). Errors travel as errno values that fromErrno sorts into FsStatus,
 * so errno has to be read before another call changes it. The rest prepares the process, by
 * lifting inherited limits and replacing descriptors, and lets one thread take on another
 * account's file rights.
 */
#include "detachedstart_p.h"
#include "entryname_p.h"
#include "fileversion_p.h"
#include "posixstring_p.h"
#include "safedir_p.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zev::native {
namespace {

// `code` only supplies the text; the status is chosen separately, so a refusal decided here can
// borrow a fitting errno, as the checks below do with ELOOP or EINVAL.
FsResult failure(FsStatus status, int code)
{
    return {status, fromUtf8(std::strerror(code))};
}

// ELOOP from O_NOFOLLOW and ENOTDIR from O_DIRECTORY on a link mean the
// same thing here: a link sits where a plain entry belongs.
FsResult fromErrno(int code)
{
    switch (code) {
    case ENOENT:
        return failure(FsStatus::NotFound, code);
    case ELOOP:
        return failure(FsStatus::Link, code);
    case ENOTDIR:
    // EISDIR comes from unlinking a directory as if it were a file, ENXIO from opening a socket.
    case EISDIR:
    case ENXIO:
        return failure(FsStatus::WrongType, code);
    default:
        return failure(FsStatus::Failed, code);
    }
}

FileFacts factsOf(const struct stat &st)
{
    FileFacts facts;
    facts.regular = S_ISREG(st.st_mode);
    facts.directory = S_ISDIR(st.st_mode);
    // One execute bit is enough, whoever it is for: 0644 & 0111 is 0, while 0744 & 0111 is 0100.
    facts.executable = (st.st_mode & 0111) != 0;
    facts.owner = st.st_uid;
    facts.group = st.st_gid;
    facts.links = static_cast<unsigned>(st.st_nlink);
    facts.size = st.st_size;
    // A file number is unique only within its device, so the two identify a file together.
    facts.device = static_cast<std::uint64_t>(st.st_dev);
    facts.fileId = static_cast<std::uint64_t>(st.st_ino);
    return facts;
}

// Used after an open has already failed, to pick the right status. Nothing is opened on the
// strength of the answer, so a change right after it does no harm.
bool isLink(int dirFd, const std::string &name)
{
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Splits at "/" and drops empty and "." components. Any other component
// must name exactly what the system call will reach: ".." would leave the
// directory, and a NUL would cut the name short inside the kernel.
bool components(const std::wstring &relative, std::vector<std::string> &out)
{
    out.clear();
    std::wstring current;
    // The loop runs one step past the end so that the last component is stored without needing a
    // trailing slash. "a//./b/" gives {"a", "b"}, and an empty text gives an empty list and true,
    // which openDir takes as the directory itself. After false, `out` may hold the components
    // accepted so far.
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || relative[i] == L'/') {
            if (!current.empty() && current != L".") {
                if (!isPlainEntryName(current))
                    return false;
                out.push_back(toUtf8(current));
            }
            current.clear();
        } else {
            current += relative[i];
        }
    }
    return true;
}

// `name` must be a single component, because O_NOFOLLOW guards only the last one of a path. The
// caller owns the descriptor returned; -1 leaves the reason in errno.
int openDirAt(int dirFd, const std::string &name)
{
    int fd;
    do {
        fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// ENOTDIR is the answer both for a link and for a plain file in the way, so the entry is looked at
// once more to tell Link from WrongType. `code` is passed in because that look can overwrite
// errno.
FsResult dirFailure(int dirFd, const std::string &name, int code)
{
    if ((code == ENOTDIR || code == ELOOP) && isLink(dirFd, name))
        return failure(FsStatus::Link, ELOOP);
    return fromErrno(code);
}

// The caller picks the mode, since `rights` carries separate ones for directories, files and
// executables. Working on the descriptor means that a swapped name cannot redirect the change.
FsResult applyRightsTo(int fd, unsigned mode, const NewEntryRights &rights)
{
    if (rights.setOwner && ::fchown(fd, rights.owner, rights.group) != 0)
        return fromErrno(errno);
    // After the owner: a change of owner may clear set-id bits, and our
    // mode must be the last word.
    if (::fchmod(fd, mode) != 0)
        return fromErrno(errno);
    return {};
}

// Removes depth first: the contents go before the directory, and each level works relative to its
// parent's open descriptor. An entry that has vanished counts as removed, so a second run after a
// partial one can finish the job.
FsResult removeTreeAt(int dirFd, const std::string &name, int depth)
{
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? FsResult{} : fromErrno(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
            return fromErrno(errno);
        return {};
    }
    // A tree deeper than any real one is someone's trap for our stack.
    if (depth > 256)
        return failure(FsStatus::Failed, ELOOP);
    // Each level keeps its directory open while its children go. With depths 0 to 256 allowed,
    // that is at most 257 descriptors at a time, below the 1024 that resetInheritedProcessState
    // asks for.
    const int fd = openDirAt(dirFd, name);
    if (fd < 0)
        return dirFailure(dirFd, name, errno);
    // The directory opened must be the one examined: a swap in between is refused.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return failure(FsStatus::Link, ELOOP);
    }
    // From here the stream owns fd and closedir closes it; only when fdopendir fails must fd be
    // closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return fromErrno(code);
    }
    FsResult result;
    // The names are gathered before anything is removed, because readdir makes no firm promise
    // about a directory that changes while it is being read.
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..")
            names.push_back(child);
    }
    for (const std::string &child : names) {
        // A failure does not stop the loop: the other children are still removed, and the first
        // error is the one reported.
        const FsResult childResult = removeTreeAt(::dirfd(dir), child, depth + 1);
        if (!childResult.ok() && result.ok())
            result = childResult;
    }
    ::closedir(dir);
    // If a child could not be removed this fails as well, because the directory is not empty. The
    // result.ok() test then keeps the child's error, which names the real cause.
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result.ok())
        result = fromErrno(errno);
    return result;
}

} // namespace

// The source is set to -1 so that one handle alone closes the descriptor.
Handle::Handle(Handle &&other) noexcept : handle_(other.handle_)
{
    other.handle_ = -1;
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        // The descriptor held until now is closed first, or it would leak. Without the self-check
        // above, a self-assignment would close the very descriptor it is meant to keep.
        reset();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

bool Handle::valid() const
{
    // 0 is a real descriptor, so -1 and not 0 marks an empty handle.
    return handle_ >= 0;
}

void Handle::reset()
{
    if (handle_ >= 0)
        ::close(handle_);
    handle_ = -1;
}

// May return fewer bytes than asked for, so callers loop until 0. Only an interrupted call is
// repeated here.
std::int64_t SafeFile::read(char *buffer, std::int64_t size)
{
    for (;;) {
        const ssize_t got = ::read(handle_.get(), buffer, static_cast<size_t>(size));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Repeats until all bytes are out, as one system call may take only part: if 4 of 10 bytes go
// first, the next call writes 6 from buffer + 4. `result` is set on failure only, and by then some
// of the bytes may already be in the file.
bool SafeFile::write(const char *buffer, std::int64_t size, FsResult &result)
{
    std::int64_t written = 0;
    while (written < size) {
        const ssize_t put =
            ::write(handle_.get(), buffer + written, static_cast<size_t>(size - written));
        if (put < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes makes no progress and sets no errno, so it is reported as a full disk
        // instead of being tried for ever.
        if (put <= 0) {
            result = put < 0 ? fromErrno(errno) : failure(FsStatus::Failed, ENOSPC);
            return false;
        }
        written += put;
    }
    return true;
}

FsResult SafeFile::facts(FileFacts &facts) const
{
    struct stat st {};
    if (::fstat(handle_.get(), &st) != 0)
        return fromErrno(errno);
    facts = factsOf(st);
    return {};
}

FsResult SafeFile::applyRights(const NewEntryRights &rights, bool executable)
{
    return applyRightsTo(handle_.get(), executable ? rights.executableMode : rights.fileMode,
                         rights);
}

FsResult SafeFile::flush()
{
    return ::fsync(handle_.get()) == 0 ? FsResult{} : fromErrno(errno);
}

// The access list in the kernel's own form (what setfacl writes): the
// owner, `uid` reading, the group and others nothing, the mask reading.
FsResult SafeFile::grantRead(unsigned uid)
{
    struct Entry
    {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t noId = 0xffffffffu;
    // The kernel expects the entries in this order of tags. The mask caps what the named account
    // gets: 04 & 04 leaves it reading.
    const Entry entries[] = {{0x01, 06, noId}, // the owner
                             {0x02, 04, uid},  // the account
                             {0x04, 00, noId}, // the group
                             {0x10, 04, noId}, // the mask
                             {0x20, 00, noId}}; // others
    // 4 bytes of version and five entries of 8 bytes make 44. They are copied in one after the
    // other so that no padding comes between them.
    char value[sizeof version + sizeof entries];
    std::memcpy(value, &version, sizeof version);
    std::memcpy(value + sizeof version, entries, sizeof entries);
    // With an access list in place, the group bits of the mode show the mask, so 0640 agrees with
    // the list set next. For the same reason a later applyRights with mode 0600 would empty the
    // mask and take the account's access away: grant after the rights are final.
    if (::fchmod(handle_.get(), 0640) != 0)
        return fromErrno(errno);
    if (::fsetxattr(handle_.get(), "system.posix_acl_access", value, sizeof value, 0) != 0)
        return fromErrno(errno);
    return {};
}

FsResult SafeFile::takeOverDiagnostics()
{
    // The copies made by dup2 are not close-on-exec, so started programs inherit them, and they
    // stay open when this file is closed. If only the second call fails, standard output has
    // already moved.
    if (::dup2(handle_.get(), STDOUT_FILENO) < 0 || ::dup2(handle_.get(), STDERR_FILENO) < 0)
        return fromErrno(errno);
    return {};
}

std::wstring SafeFile::fileVersion() const
{
    return fileVersionOfOpenFile(handle_.get());
}

void SafeFile::startWriteback(std::int64_t offset, std::int64_t size)
{
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(handle_.get(), static_cast<off_t>(offset), static_cast<off_t>(size),
                      SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)size;
#endif
}

// O_NOFOLLOW covers the last component alone, so links higher up in `path` are followed. A
// relative or empty path is refused, because it would depend on the current directory.
FsResult SafeDir::openTop(const std::wstring &path, SafeDir &out)
{
    const std::string bytes = toUtf8(path);
    if (bytes.empty() || bytes[0] != '/')
        return failure(FsStatus::NotFound, ENOENT);
    int fd;
    do {
        fd = ::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Looks at the path again only to name the failure.
        struct stat st {};
        if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(bytes.c_str(), &st) == 0
            && S_ISLNK(st.st_mode))
            return failure(FsStatus::Link, ELOOP);
        return fromErrno(errno);
    }
    out.handle_ = Handle(fd);
    return {};
}

// Walks from descriptor to descriptor, so renaming a folder already passed cannot lead the walk
// elsewhere. `out` is set only at the end: a failure leaves it as it was, though directories
// created on the way stay.
FsResult SafeDir::openDir(const std::wstring &relative, bool create, const NewEntryRights &rights,
                          SafeDir &out) const
{
    std::vector<std::string> names;
    if (!components(relative, names))
        return failure(FsStatus::Link, EXDEV);
    // The walk starts on a duplicate, because each step closes the descriptor before it and this
    // object must keep its own. An empty `relative` hands that duplicate to `out`.
    Handle current(::fcntl(handle_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return fromErrno(errno);
    for (const std::string &name : names) {
        int fd = openDirAt(current.get(), name);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means that someone else made the entry after the failed open. The open below
            // then judges it like one that was already there, and refuses it if it is a link.
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return fromErrno(errno);
            fd = openDirAt(current.get(), name);
            if (fd >= 0) {
                // Made private first and opened to the world only once its
                // owner and mode are ours; one that existed keeps its own.
                struct stat st {};
                // Owner and exact mode are how a directory just made is recognised. With a
                // directoryMode of 0755, it is 0700 until its owner is set and 0755 afterwards.
                if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700) {
                    const FsResult applied = applyRightsTo(fd, rights.directoryMode, rights);
                    if (!applied.ok()) {
                        ::close(fd);
                        return applied;
                    }
                }
            }
        }
        if (fd < 0)
            return dirFailure(current.get(), name, errno);
        // The assignment closes the parent, so the length of the path does not add open
        // descriptors.
        current = Handle(fd);
    }
    out.handle_ = std::move(current);
    return {};
}

// Walks to the parent with openDir and opens the last name from there. Ok does not mean a regular
// file: a directory or FIFO is opened too, so the caller must look at facts.regular before
// reading.
FsResult SafeDir::openFile(const std::wstring &relative, SafeFile &out, FileFacts &facts) const
{
    std::vector<std::string> names;
    if (!components(relative, names) || names.empty())
        return failure(FsStatus::NotFound, ENOENT);
    const std::string leaf = names.back();
    names.pop_back();
    // "a/b/c.dat" is split into the leaf "c.dat" and the parent path "a/b/". For a single name the
    // parent path is empty and openDir yields this same directory.
    std::wstring parentPath;
    for (const std::string &name : names)
        parentPath += fromUtf8(name) + L"/";
    SafeDir parent;
    const FsResult walked = openDir(parentPath, false, NewEntryRights{}, parent);
    if (!walked.ok())
        return walked;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the caller
    // refuses anything but a regular file from the facts.
    int fd;
    do {
        fd = ::openat(parent.handle_.get(), leaf.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? failure(FsStatus::Link, ELOOP) : fromErrno(errno);
    // The handle owns fd from here on, so the early returns below close it.
    Handle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fromErrno(errno);
    facts = factsOf(st);
    if (facts.regular) {
        // O_NONBLOCK was needed only for the open itself; for a regular file the other flags are
        // kept and this one is cleared.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return fromErrno(errno);
    }
    out.handle_ = std::move(file);
    return {};
}

FsResult SafeDir::createFile(const std::wstring &name, SafeFile &out) const
{
    std::vector<std::string> names;
    if (!components(name, names) || names.size() != 1)
        return failure(FsStatus::WrongType, EINVAL);
    // A missing file is no error here, while a directory of that name is refused by removeFile.
    const FsResult removed = removeFile(name);
    if (!removed.ok())
        return removed;
    int fd;
    do {
        // O_EXCL closes the gap after the removal: an entry planted in between makes this fail
        // with EEXIST instead of being written to. Mode 0600 keeps others out until applyRights
        // sets the final one.
        fd = ::openat(handle_.get(), names[0].c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return fromErrno(errno);
    out.handle_ = Handle(fd);
    return {};
}

FsResult SafeDir::replace(const std::wstring &from, const std::wstring &to) const
{
    return moveTo(from, *this, to);
}

FsResult SafeDir::moveTo(const std::wstring &from, const SafeDir &target, const std::wstring &to) const
{
    std::vector<std::string> a, b;
    if (!components(from, a) || !components(to, b) || a.size() != 1 || b.size() != 1)
        return failure(FsStatus::WrongType, EINVAL);
    struct stat st {};
    // The rename alone would let one directory replace another that is empty, so a directory at
    // the target is refused beforehand.
    if (::fstatat(target.handle_.get(), b[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISDIR(st.st_mode))
        return failure(FsStatus::WrongType, EISDIR);
    // The target name changes over in one step: others see the old file or the new one, never
    // neither. Between two mounts this fails with EXDEV, which is reported as Failed.
    if (::renameat(handle_.get(), a[0].c_str(), target.handle_.get(), b[0].c_str()) != 0)
        return fromErrno(errno);
    return {};
}

bool SafeDir::canMoveTo(const SafeDir &target) const
{
    struct statx mine {}, theirs {};
    const unsigned mask = STATX_MNT_ID | STATX_INO;
    // The empty name with AT_EMPTY_PATH asks about the open descriptor itself. If the kernel does
    // not report a mount id, the answer is false, so false can also mean that it is not known.
    if (::statx(handle_.get(), "", AT_EMPTY_PATH, mask, &mine) != 0
        || ::statx(target.handle_.get(), "", AT_EMPTY_PATH, mask, &theirs) != 0
        || !(mine.stx_mask & theirs.stx_mask & STATX_MNT_ID))
        return false;
    // Device numbers alone are not enough: a bind mount shows the same device under another mount
    // id, and a rename across it is refused.
    return mine.stx_dev_major == theirs.stx_dev_major && mine.stx_dev_minor == theirs.stx_dev_minor
           && mine.stx_mnt_id == theirs.stx_mnt_id;
}

FsResult SafeDir::removeFile(const std::wstring &name) const
{
    std::vector<std::string> names;
    // Exactly one component is required; a path such as "a/b" would have a directory in the middle
    // that nothing here checks for links.
    if (!components(name, names) || names.size() != 1)
        return failure(FsStatus::WrongType, EINVAL);
    // unlinkat never follows a link: it removes the link itself.
    if (::unlinkat(handle_.get(), names[0].c_str(), 0) != 0 && errno != ENOENT)
        return fromErrno(errno);
    return {};
}

FsResult SafeDir::removeTree(const std::wstring &name) const
{
    std::vector<std::string> names;
    if (!components(name, names) || names.size() != 1)
        return failure(FsStatus::WrongType, EINVAL);
    return removeTreeAt(handle_.get(), names[0], 0);
}

// Unlike the removals, a missing entry is reported as NotFound. `facts` is written only when the
// result is Ok.
FsResult SafeDir::entryFacts(const std::wstring &name, FileFacts &facts) const
{
    std::vector<std::string> names;
    if (!components(name, names) || names.size() != 1)
        return failure(FsStatus::WrongType, EINVAL);
    struct stat st {};
    if (::fstatat(handle_.get(), names[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fromErrno(errno);
    if (S_ISLNK(st.st_mode))
        return failure(FsStatus::Link, ELOOP);
    facts = factsOf(st);
    return {};
}

FsResult SafeDir::facts(FileFacts &facts) const
{
    struct stat st {};
    if (::fstat(handle_.get(), &st) != 0)
        return fromErrno(errno);
    facts = factsOf(st);
    return {};
}

FsResult SafeDir::flush() const
{
    // syncfs covers the whole file system, so earlier renames and removals are included, as is
    // unwritten data of other programs, which can make it slow.
    return ::syncfs(handle_.get()) == 0 ? FsResult{} : fromErrno(errno);
}

FsResult SafeDir::spaceForUsers(std::uint64_t &bytes) const
{
    struct statvfs st {};
    if (::fstatvfs(handle_.get(), &st) != 0)
        return fromErrno(errno);
    // f_bavail leaves out root's reserve, which f_bfree would include. It counts units of
    // f_frsize: 1000 blocks of 4096 bytes give 4096000. The cast comes first so that the product
    // is computed in 64 bits.
    bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return {};
}

// Does not wait. Ok with `held` false means that the lock is taken, so checking ok() alone is not
// enough. The lock belongs to the open directory, and a duplicate from openDir with an empty path
// shares it and keeps it alive.
FsResult SafeDir::tryLock(bool &held) const
{
    held = false;
    if (::flock(handle_.get(), LOCK_EX | LOCK_NB) == 0) {
        held = true;
        return {};
    }
    return errno == EWOULDBLOCK ? FsResult{} : fromErrno(errno);
}

// Raw system calls: the C library's wrappers of setgroups() change every
// thread of the process, and only this thread is to act as the user. While
// the fs uid is not 0 the kernel also drops this thread's power to override
// file permissions.
ActAsUser::ActAsUser(unsigned uid, unsigned gid, const std::vector<unsigned> &groups)
{
    // -1 is no valid id, so the call changes nothing and just returns the current one.
    savedUid_ = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
    savedGid_ = static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1)));
    const int count = ::getgroups(0, nullptr);
    if (count >= 0) {
        std::vector<gid_t> current(static_cast<size_t>(count));
        if (::getgroups(count, current.data()) == count)
            savedGroups_.assign(current.begin(), current.end());
    }
    std::vector<gid_t> wanted(groups.begin(), groups.end());
    // Failing here leaves the thread as it was, with active_ still false.
    if (::syscall(SYS_setgroups, wanted.size(), wanted.data()) != 0)
        return;
    ::setfsgid(gid);
    ::setfsuid(uid);
    // setfsuid and setfsgid return the previous id and report no error, so the only way to learn
    // whether the switch worked is to ask again.
    active_ = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1))) == uid
              && static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1))) == gid;
}

// Must run on the thread that ran the constructor, since the ids belong to that thread. Nested
// objects have to end in reverse order, or an outer account's ids would be put back last.
ActAsUser::~ActAsUser()
{
    ::setfsuid(savedUid_);
    ::setfsgid(savedGid_);
    std::vector<gid_t> saved(savedGroups_.begin(), savedGroups_.end());
    ::syscall(SYS_setgroups, saved.size(), saved.data());
}

// Falls back to the primary group alone when the account is unknown or its list cannot be read,
// which gives the thread fewer rights rather than more.
std::vector<unsigned> groupsOf(unsigned uid, unsigned gid)
{
    // The strings of `entry` live in this buffer, so it must outlast the use of pw_name below.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {gid};
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> list(static_cast<size_t>(count));
        const int wanted = count;
        // When the list is too small, `count` comes back as the number needed: an account in 100
        // groups fails with 64 places and fits on the second attempt. The attempts are limited
        // because the membership may keep growing in between.
        if (::getgrouplist(found->pw_name, gid, list.data(), &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            return std::vector<unsigned>(list.begin(), list.end());
        }
        // If no larger number came back, the size is doubled, so that each attempt has more room
        // than the last.
        if (count <= wanted)
            count = wanted * 2;
    }
    return {gid};
}

bool resetInheritedProcessState()
{
    saveCallerProcessState();
    ::umask(022);
    // Nothing the caller handed over may hold a privileged run: a pipe it
    // keeps full would stop the tool in the middle of an install. Standard
    // descriptors closed by the caller would be handed to our own files.
    // The elevated start's hand-on is kept aside first, to be read later.
    const bool privileged = ::geteuid() == 0 || ::geteuid() != ::getuid();
    if (privileged)
        keepHandOnInput();
    // Goes upwards because open returns the lowest free number. If 0 is closed, /dev/null lands on
    // 0 itself and nothing needs copying; if 0 is in use, it lands higher and dup2 puts it over
    // the caller's descriptor. Without privileges, open descriptors are left alone.
    for (int fd = 0; fd <= 2; ++fd) {
        const bool closed = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (!privileged && !closed)
            continue;
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    // A small file size or descriptor limit would cut a copy, or the
    // rollback's copies, short half-way.
    bool unlimited = true;
    for (const int resource : {RLIMIT_FSIZE, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_AS}) {
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        // Raising a hard limit takes privileges, but a soft limit below an unlimited hard one can
        // be lifted by anyone.
        if (::setrlimit(resource, &none) == 0)
            continue;
        // Without the right to raise the hard limit, the soft one goes up to it.
        rlimit current{};
        if (::getrlimit(resource, &current) == 0) {
            current.rlim_cur = current.rlim_max;
            ::setrlimit(resource, &current);
        }
        // Judged by the hard limit: with one of 1 GB the soft limit rises to 1 GB and the function
        // returns false. If the limit could not even be read, rlim_max is still 0 and counts as a
        // limit.
        unlimited = unlimited && current.rlim_max == RLIM_INFINITY;
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // A hard limit of 256 becomes 1024 and one of 4096 stays, with the soft limit raised to
        // match. If that is refused, the soft limit goes up to the present hard one; the return
        // value does not reflect this.
        files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 1024);
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }
    // No core file of a privileged process; the hard limit stays, so that
    // what the tool starts can have the caller's back.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }

    // The defaults come first so that the ignores below have the last word. With SIGPIPE ignored,
    // writing to a broken pipe returns an error instead of ending the process.
    restoreDefaultSignals();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(signal, &ignore, nullptr);
    return unlimited;
}

namespace {

// The top that the private base lies in, and the path below it.
bool privateBaseParts(std::string &top, std::wstring &below)
{
    // The path is in two parts because they are opened differently: openTop allows links above
    // `top`, while openDir refuses them on every component of `below`.
    top = "/var/lib";
    below = L"zev-update";
    if (::geteuid() == 0)
        return true;
    // Unprivileged, the program acts for its own account only.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // The home directory comes from the account database and not from the environment, which the
    // caller controls. Without an absolute one there is no private base.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found
        || !found->pw_dir || found->pw_dir[0] != '/')
        return false;
    top = found->pw_dir;
    below = L".local/state/zev-update";
    return true;
}

} // namespace

// Only builds the text and creates nothing; empty when privateBaseParts finds no place.
std::wstring privateBasePath()
{
    std::string top;
    std::wstring below;
    if (!privateBaseParts(top, below))
        return std::wstring();
    return fromUtf8(top) + L"/" + below;
}

FsResult openPrivateBase(SafeDir &out)
{
    std::string top;
    std::wstring below;
    if (!privateBaseParts(top, below))
        return failure(FsStatus::NotFound, ENOENT);
    SafeDir topDir;
    FsResult result = SafeDir::openTop(fromUtf8(top), topDir);
    NewEntryRights rights;
    rights.directoryMode = 0700;
    if (result.ok())
        result = topDir.openDir(below, true, rights, out);
    if (!result.ok())
        return result;
    // Made by someone else, or open to others: not ours to trust.
    struct stat st {};
    // The owner and mode are read from the open descriptor, so the folder checked is the one
    // handed out.
    if (::fstat(out.handle_.get(), &st) != 0)
        return fromErrno(errno);
    // 022 picks the write bits of group and others: 0775 & 022 is 020 and is refused, 0700 & 022
    // is 0 and passes.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        // Closes the refused folder, so that a caller who overlooks the status holds nothing
        // usable.
        out = SafeDir();
        return failure(FsStatus::WrongOwner, EPERM);
    }
    return {};
}

// Has to name the same folder that openSharedLogBase opens, as the path is written out in both.
std::wstring sharedLogBasePath()
{
    return ::geteuid() == 0 ? std::wstring(L"/var/log/zev-update") : std::wstring();
}

FsResult openSharedLogBase(SafeDir &out)
{
    if (::geteuid() != 0)
        return failure(FsStatus::NotFound, ENOENT);
    SafeDir top;
    FsResult result = SafeDir::openTop(L"/var/log", top);
    NewEntryRights rights;
    // 0755 lets other accounts pass through and list the folder, while only its owner can add or
    // remove entries.
    rights.directoryMode = 0755;
    if (result.ok())
        result = top.openDir(L"zev-update", true, rights, out);
    if (!result.ok())
        return result;
    struct stat st {};
    if (::fstat(out.handle_.get(), &st) != 0)
        return fromErrno(errno);
    // A folder that existed before keeps its own owner and mode, so both are checked even after a
    // successful open.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
        out = SafeDir();
        return failure(FsStatus::WrongOwner, EPERM);
    }
    return {};
}

unsigned processAccountId()
{
    // The same id that openPrivateBase compares a folder's owner with.
    return static_cast<unsigned>(::geteuid());
}

} // namespace zev::native
