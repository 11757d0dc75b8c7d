/*
 * Puts a Qt face on the native file layer: text goes in through toNative, the call is passed to
 * the object behind native_, and its result comes back through fromNative. A native directory or
 * file is opened in place inside the caller's `out`, so `out` must be an object that has not been
 * moved from. Decisions about links, owners and rights are made in the layer below. The one state
 * kept here is the group list of the account last asked for.
 */
#include "safedir.h"
#include "entryname_p.h"
#include "safedir_p.h"

#include <QDir>

namespace platform {
namespace {

// The status is cast by number, so both enums must list the same values in the same order:
// NotFound is 1 in each, Failed is 5. A value added to one alone would turn one error into
// another.
FsResult fromNative(const zev::native::FsResult &result)
{
    return {static_cast<FsResult::Status>(result.status), QString::fromStdWString(result.text)};
}

// Runs a native query that fills in facts, and hands the result over converted.
template <typename Query> FsResult withFacts(FileFacts &facts, Query query)
{
    // Both layers share one FileFacts type, so the query writes straight into the caller's object
    // and only the result needs converting.
    return fromNative(query(facts));
}

std::wstring toNative(const QString &text)
{
    return text.toStdWString();
}

} // namespace

// These members are defined here because the header only declares the native class, and unique_ptr
// needs the full type to delete it.
SafeFile::SafeFile() : native_(std::make_unique<zev::native::SafeFile>()) {}
SafeFile::~SafeFile() = default;
SafeFile::SafeFile(SafeFile &&) noexcept = default;
SafeFile &SafeFile::operator=(SafeFile &&) noexcept = default;

// A moved-from object has a null native_, so the pointer is tested first. The other methods
// dereference it at once and need an object that still has one.
bool SafeFile::isOpen() const
{
    return native_ && native_->valid();
}

qint64 SafeFile::read(char *buffer, qint64 size)
{
    return native_->read(buffer, size);
}

// The native call's bool can be dropped: a failure also fills `result`, and a full write leaves it
// at its initial Ok.
FsResult SafeFile::write(const char *buffer, qint64 size)
{
    zev::native::FsResult result;
    native_->write(buffer, size, result);
    return fromNative(result);
}

FsResult SafeFile::facts(FileFacts &facts) const
{
    return withFacts(facts, [&](zev::native::FileFacts &native) { return native_->facts(native); });
}

FsResult SafeFile::applyRights(const NewEntryRights &rights, bool executable)
{
    return fromNative(native_->applyRights(rights, executable));
}

FsResult SafeFile::flush()
{
    return fromNative(native_->flush());
}

FsResult SafeFile::grantRead(uint uid)
{
    return fromNative(native_->grantRead(uid));
}

FsResult SafeFile::takeOverDiagnostics()
{
    return fromNative(native_->takeOverDiagnostics());
}

QString SafeFile::fileVersion() const
{
    return QString::fromStdWString(native_->fileVersion());
}

void SafeFile::startWriteback(qint64 offset, qint64 size)
{
    native_->startWriteback(offset, size);
}

SafeDir::SafeDir() : native_(std::make_unique<zev::native::SafeDir>()) {}
SafeDir::~SafeDir() = default;
SafeDir::SafeDir(SafeDir &&) noexcept = default;
SafeDir &SafeDir::operator=(SafeDir &&) noexcept = default;

FsResult SafeDir::openTop(const QString &path, SafeDir &out)
{
    return fromNative(zev::native::SafeDir::openTop(toNative(path), *out.native_));
}

FsResult SafeDir::openSharedLogBase(SafeDir &out)
{
    return fromNative(zev::native::openSharedLogBase(*out.native_));
}

FsResult SafeDir::openPrivateBase(SafeDir &out)
{
    return fromNative(zev::native::openPrivateBase(*out.native_));
}

bool SafeDir::isOpen() const
{
    return native_ && native_->valid();
}

FsResult SafeDir::openDir(const QString &relative, bool create, const NewEntryRights &rights,
                          SafeDir &out) const
{
    return fromNative(native_->openDir(toNative(relative), create, rights, *out.native_));
}

FsResult SafeDir::openDir(const QString &relative, SafeDir &out) const
{
    return openDir(relative, false, NewEntryRights(), out);
}

FsResult SafeDir::openFile(const QString &relative, SafeFile &out, FileFacts &facts) const
{
    return withFacts(facts, [&](zev::native::FileFacts &native) {
        return native_->openFile(toNative(relative), *out.native_, native);
    });
}

FsResult SafeDir::createFile(const QString &name, SafeFile &out) const
{
    return fromNative(native_->createFile(toNative(name), *out.native_));
}

FsResult SafeDir::replace(const QString &from, const QString &to) const
{
    return fromNative(native_->replace(toNative(from), toNative(to)));
}

FsResult SafeDir::moveTo(const QString &from, const SafeDir &target, const QString &to) const
{
    return fromNative(native_->moveTo(toNative(from), *target.native_, toNative(to)));
}

bool SafeDir::canMoveTo(const SafeDir &target) const
{
    return native_->canMoveTo(*target.native_);
}

FsResult SafeDir::removeFile(const QString &name) const
{
    return fromNative(native_->removeFile(toNative(name)));
}

FsResult SafeDir::removeTree(const QString &name) const
{
    return fromNative(native_->removeTree(toNative(name)));
}

FsResult SafeDir::entryFacts(const QString &name, FileFacts &facts) const
{
    return withFacts(facts, [&](zev::native::FileFacts &native) {
        return native_->entryFacts(toNative(name), native);
    });
}

FsResult SafeDir::facts(FileFacts &facts) const
{
    return withFacts(facts, [&](zev::native::FileFacts &native) { return native_->facts(native); });
}

FsResult SafeDir::flush() const
{
    return fromNative(native_->flush());
}

// quint64 and std::uint64_t can be distinct types of one width, and a reference to one does not
// bind to the other, hence the local. It starts at 0, so a query that fails before setting it
// reports 0 bytes.
FsResult SafeDir::spaceForUsers(quint64 &bytes) const
{
    std::uint64_t native = 0;
    const FsResult result = fromNative(native_->spaceForUsers(native));
    bytes = native;
    return result;
}

FsResult SafeDir::tryLock(bool &held) const
{
    return fromNative(native_->tryLock(held));
}

namespace {

// The account database is read once per account, not for every file.
const std::vector<unsigned> &groupsOf(uint uid, uint gid)
{
    // One account is remembered: asking for 1000, then 1001, then 1000 again reads the database
    // three times. ~0u stands for no account yet.
    static uint knownUid = ~0u, knownGid = ~0u;
    static std::vector<unsigned> groups;
    if (uid != knownUid || gid != knownGid) {
        groups = zev::native::groupsOf(uid, gid);
        knownUid = uid;
        knownGid = gid;
    }
    return groups;
}

} // namespace

// When disabled there is no native object and active() is false. It is also false when the switch
// did not take hold, so a caller that asked for it must check before touching files.
ActAsUser::ActAsUser(uint uid, uint gid, bool enabled)
{
    if (enabled)
        native_ = std::make_unique<zev::native::ActAsUser>(uid, gid, groupsOf(uid, gid));
}

ActAsUser::~ActAsUser() = default;

bool ActAsUser::active() const
{
    return native_ && native_->active();
}

bool resetInheritedProcessState()
{
    return zev::native::resetInheritedProcessState();
}

bool isPlainEntryName(const QString &name)
{
    return zev::native::isPlainEntryName(name.toStdWString());
}

QString sharedLogBasePath()
{
    return QDir::fromNativeSeparators(QString::fromStdWString(zev::native::sharedLogBasePath()));
}

QString privateBasePath()
{
    return QDir::fromNativeSeparators(QString::fromStdWString(zev::native::privateBasePath()));
}

uint processAccountId()
{
    return zev::native::processAccountId();
}

} // namespace platform
