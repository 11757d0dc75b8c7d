#include "ipcowner_p.h"
#include "descriptor_p.h"
#include "posixstring_p.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zev::native {
namespace {

// The project id the key files are turned into System V keys with.
constexpr int keyProjectId = 'Q';

enum class KeyFile { HandedOver, Missing, Refused };

// Opened without following links and checked on the descriptor, so what is
// checked is what gets the new owner. A second link would hand over a file
// that also lives elsewhere.
KeyFile handKeyFileTo(const std::string &path, uid_t uid, gid_t gid)
{
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return errno == ENOENT ? KeyFile::Missing : KeyFile::Refused;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
        || (st.st_uid != ::geteuid() && st.st_uid != uid))
        return KeyFile::Refused;
    return ::fchown(fd.get(), uid, gid) == 0 ? KeyFile::HandedOver : KeyFile::Refused;
}

template <typename Perm>
bool mayHandOver(const Perm &perm, uid_t uid)
{
    return perm.cuid == ::geteuid() || perm.cuid == uid;
}

template <typename Perm>
void setOwner(Perm &perm, uid_t uid, gid_t gid)
{
    perm.uid = uid;
    perm.gid = gid;
    perm.mode = 0600;
}

bool handSegmentTo(const std::string &keyFile, uid_t uid, gid_t gid)
{
    const key_t key = ::ftok(keyFile.c_str(), keyProjectId);
    if (key == -1)
        return false;
    const int id = ::shmget(key, 0, 0);
    shmid_ds ds{};
    if (id == -1 || ::shmctl(id, IPC_STAT, &ds) != 0 || !mayHandOver(ds.shm_perm, uid))
        return false;
    setOwner(ds.shm_perm, uid, gid);
    return ::shmctl(id, IPC_SET, &ds) == 0;
}

union SemArgument {
    int val;
    semid_ds *buf;
    unsigned short *array;
};

bool handSemaphoreTo(const std::string &keyFile, uid_t uid, gid_t gid)
{
    const key_t key = ::ftok(keyFile.c_str(), keyProjectId);
    if (key == -1)
        return errno == ENOENT;
    const int id = ::semget(key, 0, 0);
    if (id == -1)
        return errno == ENOENT;
    semid_ds ds{};
    SemArgument argument{};
    argument.buf = &ds;
    if (::semctl(id, 0, IPC_STAT, argument) != 0 || !mayHandOver(ds.sem_perm, uid))
        return false;
    setOwner(ds.sem_perm, uid, gid);
    return ::semctl(id, 0, IPC_SET, argument) == 0;
}

} // namespace

// Qt derives the key files from TMPDIR, which pkexec drops; the updater may
// have any. Both sides use the one folder every account shares.
std::wstring ipcKeyFolder()
{
    return L"/tmp";
}

bool handIpcObjectsTo(const std::wstring &sharedMemoryKeyFile,
                      const std::wstring &semaphoreKeyFile, unsigned uid, unsigned gid)
{
    const std::string segmentFile = toUtf8(sharedMemoryKeyFile);
    const std::string semaphoreFile = toUtf8(semaphoreKeyFile);
    // The semaphore's key file belongs to whoever made the set first, and a
    // reader that made it removes both again when it lets go.
    const KeyFile semaphore = handKeyFileTo(semaphoreFile, uid, gid);
    return handKeyFileTo(segmentFile, uid, gid) == KeyFile::HandedOver
           && semaphore != KeyFile::Refused
           && (semaphore == KeyFile::Missing || handSemaphoreTo(semaphoreFile, uid, gid))
           && handSegmentTo(segmentFile, uid, gid);
}

} // namespace zev::native
