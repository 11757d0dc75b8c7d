#include "descriptor_p.h"
#include "posixstring_p.h"
#include "sharedsegment_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace zev::native {
namespace {

union SemArgument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

// What ftok() makes of the file, taken from the open descriptor: a lookup of
// the path again could meet another file.
key_t keyOf(const struct stat &st, int projectId)
{
    return key_t((st.st_ino & 0xffff) | ((st.st_dev & 0xff) << 16) |
                 ((unsigned(projectId) & 0xff) << 24));
}

// Only root and the channel's account may have made or own an object, and
// nobody else may write it.
template <typename Perm> bool trusted(const Perm &perm, uid_t uid)
{
    const auto ours = [uid](uid_t id) { return id == 0 || id == uid || id == ::geteuid(); };
    return ours(perm.cuid) && ours(perm.uid) && (perm.mode & 022) == 0;
}

// The folder, opened without following a link and checked on the
// descriptor. The writer makes it when missing and gives it to the account.
int openFolder(const std::string &path, uid_t uid, gid_t gid, bool create)
{
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st = {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok && create && st.st_uid == ::geteuid() && st.st_uid != uid)
        ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, 0700) == 0 && ::fstat(fd, &st) == 0;
    if (!ok || st.st_uid != uid || (st.st_mode & 022) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

enum class KeyFile { Opened, Absent, Refused };

// The key file, opened in the folder's descriptor: its keys come from what
// was opened and checked.
// The writer gives a key file it made to the account, which must open it too.
KeyFile openKeyFile(int dir, const std::string &name, uid_t uid, gid_t gid, bool create,
                    struct stat &st)
{
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
    const Descriptor fd(::openat(dir, name.c_str(), flags, 0600));
    if (fd.get() < 0)
        return errno == ENOENT ? KeyFile::Absent : KeyFile::Refused;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != 0 && st.st_uid != uid && st.st_uid != ::geteuid()))
        return KeyFile::Refused;
    if (create && st.st_uid != uid && ::fchown(fd.get(), uid, gid) != 0)
        return KeyFile::Refused;
    return KeyFile::Opened;
}

timespec span(int milliseconds)
{
    milliseconds = std::max(milliseconds, 0);
    return timespec{milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
}

// SEM_UNDO: a holder that is killed gives the lock back.
bool takeLock(int id, int waitMs)
{
    sembuf down{0, -1, SEM_UNDO};
    timespec timeout = span(waitMs);
    while (::semtimedop(id, &down, 1, &timeout) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

void giveLock(int id)
{
    sembuf up{0, 1, SEM_UNDO};
    ::semop(id, &up, 1);
}

// A lock set left by an earlier writer is used again when it belongs to the
// account; one that was never taken (its maker died before it could set it
// up) is made anew.
int obtainLock(key_t key, uid_t uid, gid_t gid, bool handOver, bool &created)
{
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0) {
            SemArgument value{};
            value.val = 1;
            semid_ds ds{};
            SemArgument stat{};
            stat.buf = &ds;
            bool ok = ::semctl(id, 0, SETVAL, value) == 0;
            if (ok && handOver) {
                ok = ::semctl(id, 0, IPC_STAT, stat) == 0;
                ds.sem_perm.uid = uid;
                ds.sem_perm.gid = gid;
                ds.sem_perm.mode = 0600;
                ok = ok && ::semctl(id, 0, IPC_SET, stat) == 0;
            }
            if (ok) {
                created = true;
                return id;
            }
            ::semctl(id, 0, IPC_RMID);
            return -1;
        }
        if (errno != EEXIST)
            return -1;
        const int existing = ::semget(key, 1, 0);
        semid_ds ds{};
        SemArgument stat{};
        stat.buf = &ds;
        if (existing < 0 || ::semctl(existing, 0, IPC_STAT, stat) != 0 ||
            !trusted(ds.sem_perm, uid))
            return -1;
        if (ds.sem_otime != 0)
            return existing;
        ::semctl(existing, 0, IPC_RMID);
    }
    return -1;
}

// System V keeps a segment after its writer was killed. One of the account
// that nobody is attached to is such a leftover.
bool removeAbandoned(key_t key, uid_t uid)
{
    const int id = ::shmget(key, 0, 0);
    shmid_ds ds{};
    if (id < 0 || ::shmctl(id, IPC_STAT, &ds) != 0 || !trusted(ds.shm_perm, uid) ||
        ds.shm_nattch != 0)
        return false;
    return ::shmctl(id, IPC_RMID, nullptr) == 0;
}

} // namespace

SharedSegment::~SharedSegment()
{
    release();
}

SharedSegment::Outcome SharedSegment::create(const std::wstring &folder, const std::wstring &name,
                                             unsigned uid, unsigned gid, bool handOver,
                                             const std::string &payload, int lockWaitMs)
{
    release();
    const Descriptor dir(openFolder(toUtf8(folder), uid, gid, true));
    struct stat st = {};
    if (dir.get() < 0 ||
        openKeyFile(dir.get(), toUtf8(name), uid, gid, true, st) != KeyFile::Opened)
        return Outcome::Refused;

    bool created = false;
    const int lock = obtainLock(keyOf(st, lockProjectId), uid, gid, handOver, created);
    if (lock < 0)
        return Outcome::Refused;
    lock_ = lock;
    ownsLock_ = created;

    const key_t key = keyOf(st, segmentProjectId);
    const size_t size = std::max<size_t>(payload.size(), 1);
    int id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    bool exists = id < 0 && errno == EEXIST;
    if (exists && removeAbandoned(key, uid)) {
        id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        exists = id < 0 && errno == EEXIST;
    }
    if (id < 0) {
        const Outcome outcome = exists ? Outcome::Busy : Outcome::Failed;
        release();
        return outcome;
    }
    segment_ = id;
    void *view = ::shmat(id, nullptr, 0);
    if (view == reinterpret_cast<void *>(-1)) {
        release();
        return Outcome::Failed;
    }
    view_ = view;
    if (!takeLock(lock, lockWaitMs)) {
        release();
        return Outcome::Busy;
    }
    std::memcpy(view, payload.data(), payload.size());
    giveLock(lock);
    if (handOver) {
        shmid_ds ds{};
        bool ok = ::shmctl(id, IPC_STAT, &ds) == 0;
        ds.shm_perm.uid = uid;
        ds.shm_perm.gid = gid;
        ds.shm_perm.mode = 0600;
        if (!ok || ::shmctl(id, IPC_SET, &ds) != 0) {
            release();
            return Outcome::Failed;
        }
    }
    return Outcome::Created;
}

// Removed at once rather than by the last detach: a reader attached at this
// moment still reads, and no later run can find the segment again. A lock
// found in place is left alone unless this writer went on to make the
// segment: it may be another writer's that still reports.
void SharedSegment::release()
{
    if (view_)
        ::shmdt(view_);
    view_ = nullptr;
    const bool madeSegment = segment_ >= 0;
    if (madeSegment)
        ::shmctl(int(segment_), IPC_RMID, nullptr);
    segment_ = -1;
    if (lock_ >= 0 && (ownsLock_ || madeSegment))
        ::semctl(int(lock_), 0, IPC_RMID);
    lock_ = -1;
    ownsLock_ = false;
}

SegmentRead readSegment(const std::wstring &folder, const std::wstring &name, unsigned uid,
                        long long notBefore, int lockWaitMs, std::size_t maxBytes,
                        std::string &bytes)
{
    bytes.clear();
    const Descriptor dir(openFolder(toUtf8(folder), uid, uid, false));
    if (dir.get() < 0)
        return errno == ENOENT ? SegmentRead::Absent : SegmentRead::Refused;
    struct stat st = {};
    switch (openKeyFile(dir.get(), toUtf8(name), uid, uid, false, st)) {
    case KeyFile::Opened:
        break;
    case KeyFile::Absent:
        return SegmentRead::Absent;
    case KeyFile::Refused:
        return SegmentRead::Refused;
    }
    const int id = ::shmget(keyOf(st, segmentProjectId), 0, 0);
    if (id < 0)
        return errno == ENOENT ? SegmentRead::Absent : SegmentRead::Refused;
    const void *view = ::shmat(id, nullptr, SHM_RDONLY);
    if (view == reinterpret_cast<void *>(-1))
        return SegmentRead::Refused;
    // Checked once attached: what is read is what was checked.
    shmid_ds ds{};
    SegmentRead outcome = SegmentRead::Found;
    if (::shmctl(id, IPC_STAT, &ds) != 0 || !trusted(ds.shm_perm, uid))
        outcome = SegmentRead::Refused;
    else if (notBefore != 0 && static_cast<long long>(ds.shm_ctime) < notBefore)
        outcome = SegmentRead::Absent;

    // Without its lock the writer is done with the segment (it removes the
    // lock last), and the content is whole.
    int lock = -1;
    if (outcome == SegmentRead::Found) {
        lock = ::semget(keyOf(st, lockProjectId), 1, 0);
        semid_ds lockDs{};
        SemArgument stat{};
        stat.buf = &lockDs;
        if (lock >= 0 && (::semctl(lock, 0, IPC_STAT, stat) != 0 || !trusted(lockDs.sem_perm, uid)))
            outcome = SegmentRead::Refused;
        else if (lock >= 0 && !takeLock(lock, lockWaitMs))
            outcome = errno == EAGAIN ? SegmentRead::Busy : SegmentRead::Absent;
        else {
            const size_t size = std::min<size_t>(ds.shm_segsz, maxBytes);
            bytes.assign(static_cast<const char *>(view), size);
            if (lock >= 0)
                giveLock(lock);
        }
    }
    ::shmdt(view);
    return outcome;
}

} // namespace zev::native
