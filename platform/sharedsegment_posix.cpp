#include "descriptor_p.h"
#include "posixstring_p.h"
#include "sharedsegment_p.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// A report is a small ticket file, "<id> <ctime> <payload in hex>": in a
// root-owned folder when the writer is root, else in the account's own
// channel folder, where nobody else can write. The ticket carries the
// report itself, so that no other account can hide it by using up the
// system's segments; beside it the writer makes a System V segment with
// IPC_PRIVATE (no key that another account could take first) holding the
// same bytes, and names it there ("-1" when none could be made; the time is
// then the ticket's own). A reader trusts a ticket only in such a folder;
// one without the payload (an older writer's) only through its segment,
// when that is still the one the ticket names (its creation time), made by
// root or the account, and writable by nobody else. The writer removes only
// the ticket and segment it made itself.

namespace zev::native {
namespace {

// A payload up to this size travels in the ticket itself.
constexpr std::size_t maxTicketPayload = 1024;
constexpr std::size_t maxTicketBytes = 64 + 2 * maxTicketPayload;

std::string ticketName(const std::string &name, unsigned uid, bool privileged)
{
    // One root folder serves every account; each has its own ticket there.
    return privileged ? std::to_string(uid) + "-" + name + ".id" : name + ".id";
}

bool writableByOthers(const struct stat &st)
{
    return (st.st_mode & 022) != 0;
}

// The folder, opened without following a link and checked on the
// descriptor: it must belong to `owner` and be closed to others. With
// `create` it is made when missing (and, made by root for an account,
// handed to it).
int openFolder(const std::string &path, uid_t owner, gid_t group, bool create, mode_t mode)
{
    if (path.empty() || path[0] != '/') {
        errno = ENOENT;
        return -1;
    }
    if (create && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st = {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (ok && create && st.st_uid == ::geteuid() && st.st_uid != owner)
        ok = ::fchown(fd, owner, group) == 0 && ::fchmod(fd, mode) == 0 && ::fstat(fd, &st) == 0;
    if (!ok || st.st_uid != owner || writableByOthers(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

struct Ticket
{
    int id = -1;
    long long ctime = 0;
    std::string payload;
    bool carriesPayload = false;
};

std::string hexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool fromHex(const char *text, std::string &bytes)
{
    bytes.clear();
    for (; text[0] && text[0] != '\n'; text += 2) {
        const int high = hexDigit(text[0]);
        const int low = high < 0 ? -1 : hexDigit(text[1]);
        if (low < 0)
            return false;
        bytes += char(high * 16 + low);
    }
    return true;
}

enum class TicketRead { Found, Absent, Refused };

// A ticket is a regular file of `owner` (or of root, who may write for
// it), linked once, closed to others.
TicketRead readTicket(int dir, const std::string &name, uid_t owner, Ticket &ticket)
{
    const Descriptor fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? TicketRead::Absent : TicketRead::Refused;
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != owner && st.st_uid != 0) || writableByOthers(st))
        return TicketRead::Refused;
    char text[maxTicketBytes + 1] = {};
    const ssize_t got = ::read(fd.get(), text, maxTicketBytes);
    if (got <= 0)
        return TicketRead::Refused;
    long long ctime = 0;
    int id = -1;
    int used = 0;
    if (std::sscanf(text, "%d %lld%n", &id, &ctime, &used) != 2 || id < -1)
        return TicketRead::Refused;
    ticket = {id, ctime, {}, false};
    if (text[used] == ' ') {
        if (!fromHex(text + used + 1, ticket.payload))
            return TicketRead::Refused;
        ticket.carriesPayload = true;
    } else if (id < 0) {
        return TicketRead::Refused;
    }
    return TicketRead::Found;
}

// Whether the segment is still the one `ticket` names, made by one of the
// trusted accounts and writable by none other.
bool trusted(const shmid_ds &ds, const Ticket &ticket, uid_t uid)
{
    const auto ours = [uid](uid_t id) { return id == 0 || id == uid || id == ::geteuid(); };
    return static_cast<long long>(ds.shm_ctime) == ticket.ctime && ours(ds.shm_perm.cuid) &&
           ours(ds.shm_perm.uid) && (ds.shm_perm.mode & 022) == 0;
}

// Root's ticket for `reader`: readable by that account alone, through an
// access list (owner rw, the reader r, nobody else), which is what keeps
// the report from other accounts. False when the file system has no lists.
bool openToReaderAlone(int fd, unsigned reader)
{
    struct Entry
    {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t version = 2;
    constexpr std::uint32_t undefinedId = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, 6, undefinedId}, // the owner (root)
                             {0x02, 4, reader},      // the reader
                             {0x04, 0, undefinedId}, // the owning group
                             {0x10, 4, undefinedId}, // the mask
                             {0x20, 0, undefinedId}}; // everyone else
    char blob[sizeof version + sizeof entries];
    std::memcpy(blob, &version, sizeof version);
    std::memcpy(blob + sizeof version, entries, sizeof entries);
    return ::fsetxattr(fd, "system.posix_acl_access", blob, sizeof blob, 0) == 0;
}

// `reader`: root's ticket for another account, which carries the payload
// only when it can be closed to everyone but that account.
bool writeTicket(int dir, const std::string &name, Ticket ticket, mode_t mode, int reader = -1)
{
    const std::string partial = "." + name + "." + std::to_string(::getpid());
    ::unlinkat(dir, partial.c_str(), 0);
    const Descriptor fd(::openat(dir, partial.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    bool listed = false;
    if (reader > 0 && ticket.carriesPayload) {
        listed = openToReaderAlone(fd.get(), unsigned(reader));
        if (!listed && ticket.id < 0)
            return false;
        ticket.carriesPayload = listed;
    }
    std::string text = std::to_string(ticket.id) + " " + std::to_string(ticket.ctime);
    if (ticket.carriesPayload)
        text += " " + hexOf(ticket.payload);
    text += "\n";
    const bool written = ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size()) &&
                         (listed || ::fchmod(fd.get(), mode) == 0) &&
                         ::renameat(dir, partial.c_str(), dir, name.c_str()) == 0;
    if (!written)
        ::unlinkat(dir, partial.c_str(), 0);
    return written;
}

} // namespace

SharedSegment::~SharedSegment()
{
    release();
}

SharedSegment::Outcome SharedSegment::create(const std::wstring &folder,
                                             const std::wstring &rootFolder,
                                             const std::wstring &name, unsigned uid, unsigned gid,
                                             bool handOver, const std::string &payload, int)
{
    release();
    // Root reports into a folder of root's own, which no account can take
    // first; an unprivileged writer into the account's channel folder.
    const bool privileged = ::geteuid() == 0 && !rootFolder.empty();
    const int dir = privileged ? openFolder(toUtf8(rootFolder), 0, 0, true, 0755)
                               : openFolder(toUtf8(folder), uid, gid, true, 0700);
    if (dir < 0)
        return Outcome::Refused;
    folder_ = dir;
    ticket_ = ticketName(toUtf8(name), uid, privileged);

    // A ticket whose segment someone is still attached to is another
    // writer's report in progress; one left by a killed writer is replaced,
    // and its segment removed when it was this account's own.
    Ticket earlier;
    if (readTicket(dir, ticket_, ::geteuid(), earlier) == TicketRead::Found && earlier.id >= 0) {
        shmid_ds ds{};
        if (::shmctl(earlier.id, IPC_STAT, &ds) == 0 && trusted(ds, earlier, uid) &&
            ds.shm_perm.cuid == ::geteuid()) {
            if (ds.shm_nattch != 0) {
                ticket_.clear();
                return Outcome::Busy;
            }
            ::shmctl(earlier.id, IPC_RMID, nullptr);
        }
    }

    const bool inTicket = payload.size() <= maxTicketPayload;
    const size_t size = std::max<size_t>(payload.size(), 1);
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && inTicket) {
        // The system's segments are used up (or refused): the ticket alone
        // carries the report.
        Ticket alone{-1, static_cast<long long>(::time(nullptr)), payload, true};
        if (!writeTicket(dir, ticket_, alone, privileged && uid != 0 ? 0644 : 0600,
                         privileged ? int(uid) : -1)) {
            ticket_.clear();
            return Outcome::Failed;
        }
        ticketCtime_ = alone.ctime;
        return Outcome::Created;
    }
    if (id < 0)
        return Outcome::Failed;
    segment_ = id;
    void *view = ::shmat(id, nullptr, 0);
    if (view == reinterpret_cast<void *>(-1)) {
        release();
        return Outcome::Failed;
    }
    view_ = view;
    std::memcpy(view, payload.data(), payload.size());
    shmid_ds ds{};
    bool ok = ::shmctl(id, IPC_STAT, &ds) == 0;
    if (ok && handOver) {
        ds.shm_perm.uid = uid;
        ds.shm_perm.gid = gid;
        ds.shm_perm.mode = 0600;
        ok = ::shmctl(id, IPC_SET, &ds) == 0 && ::shmctl(id, IPC_STAT, &ds) == 0;
    }
    // Named only once whole: a reader never sees a half-written report.
    if (!ok || !writeTicket(dir, ticket_,
                            {id, static_cast<long long>(ds.shm_ctime),
                             inTicket ? payload : std::string(), inTicket},
                            privileged && uid != 0 ? 0644 : 0600, privileged ? int(uid) : -1)) {
        ticket_.clear();
        release();
        return Outcome::Failed;
    }
    ticketCtime_ = static_cast<long long>(ds.shm_ctime);
    return Outcome::Created;
}

// The ticket goes first, then the segment: a reader that still read the
// ticket finds a removed segment, or one whose creation time differs.
void SharedSegment::release()
{
    if (folder_ >= 0 && !ticket_.empty()) {
        Ticket current;
        if (readTicket(int(folder_), ticket_, ::geteuid(), current) == TicketRead::Found &&
            current.id == segment_ && current.ctime == ticketCtime_)
            ::unlinkat(int(folder_), ticket_.c_str(), 0);
    }
    ticket_.clear();
    if (folder_ >= 0)
        ::close(int(folder_));
    folder_ = -1;
    if (view_)
        ::shmdt(view_);
    view_ = nullptr;
    if (segment_ >= 0)
        ::shmctl(int(segment_), IPC_RMID, nullptr);
    segment_ = -1;
}

namespace {

SegmentRead readThrough(int dir, const std::string &ticketFile, uid_t ticketOwner, unsigned uid,
                        long long notBefore, std::size_t maxBytes, std::string &bytes)
{
    Ticket ticket;
    switch (readTicket(dir, ticketFile, ticketOwner, ticket)) {
    case TicketRead::Found:
        break;
    case TicketRead::Absent:
        return SegmentRead::Absent;
    case TicketRead::Refused:
        return SegmentRead::Refused;
    }
    // The ticket's folder is closed to everyone but its owner: what it
    // carries is the report, whatever became of the segment.
    if (ticket.carriesPayload) {
        if (notBefore != 0 && ticket.ctime < notBefore)
            return SegmentRead::Absent;
        bytes = ticket.payload.substr(0, maxBytes);
        return SegmentRead::Found;
    }
    const void *view = ::shmat(ticket.id, nullptr, SHM_RDONLY);
    if (view == reinterpret_cast<void *>(-1))
        return errno == EINVAL || errno == EIDRM ? SegmentRead::Absent : SegmentRead::Refused;
    // Checked once attached: what is read is what was checked.
    shmid_ds ds{};
    SegmentRead outcome = SegmentRead::Found;
    if (::shmctl(ticket.id, IPC_STAT, &ds) != 0)
        outcome = SegmentRead::Absent;
    else if (!trusted(ds, ticket, uid))
        outcome = static_cast<long long>(ds.shm_ctime) == ticket.ctime ? SegmentRead::Refused
                                                                      : SegmentRead::Absent;
    else if (notBefore != 0 && ticket.ctime < notBefore)
        outcome = SegmentRead::Absent;
    if (outcome == SegmentRead::Found)
        bytes.assign(static_cast<const char *>(view), std::min<size_t>(ds.shm_segsz, maxBytes));
    ::shmdt(view);
    return outcome;
}

} // namespace

SegmentRead readSegment(const std::wstring &folder, const std::wstring &rootFolder,
                        const std::wstring &name, unsigned uid, long long notBefore, int,
                        std::size_t maxBytes, std::string &bytes)
{
    bytes.clear();
    const std::string plainName = toUtf8(name);
    // Root's report first: nobody but root can have put a ticket there.
    if (!rootFolder.empty()) {
        const Descriptor root(openFolder(toUtf8(rootFolder), 0, 0, false, 0755));
        if (root.get() >= 0) {
            const SegmentRead found = readThrough(root.get(), ticketName(plainName, uid, true), 0,
                                                  uid, notBefore, maxBytes, bytes);
            if (found == SegmentRead::Found)
                return found;
        }
    }
    const Descriptor own(openFolder(toUtf8(folder), uid, uid, false, 0700));
    if (own.get() < 0)
        return errno == ENOENT ? SegmentRead::Absent : SegmentRead::Refused;
    return readThrough(own.get(), ticketName(plainName, uid, false), uid, uid, notBefore, maxBytes,
                       bytes);
}

} // namespace zev::native
