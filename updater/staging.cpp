#include "tovrinupdater.h"

#include "filedigest.h"
#include "places.h"
#include "transfer.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Packages up to this size are unpacked from memory.
constexpr qint64 inMemoryPackageBytes = 1024 * 1024;

// "/<release>/" once the file index has given a release number, "/" before.
QString stagingPrefix(const ServerFileIndex &fileIndex)
{
    if (fileIndex.version.isEmpty())
        return QStringLiteral("/");
    return QLatin1Char('/') + fileIndex.version + QLatin1Char('/');
}

// The request path below the base path, counted from the end; for the log.
QString relativeDownloadPath(const QUrl &requestUrl, const QUrl &baseUrl)
{
    const QString requestPath = requestUrl.path(QUrl::FullyDecoded);
    const int length = requestPath.size() - baseUrl.path(QUrl::FullyDecoded).size();
    if (length < 0)
        return requestPath;
    return requestPath.right(length);
}

// Unpacks `member` of the zip in `package` (not yet open) to `target` in
// pieces. Only a plain file entry is taken: one marked as a symbolic link
// would be unpacked as a link to whatever it names. A member whose CRC does
// not match leaves no file behind.
// `md5` (and `sha256` when asked for) receive the digests of the bytes
// written, so that the checks need not read the file again.
bool unpackMember(QIODevice *package, const QString &member, const QString &target, QString &md5,
                  QString *sha256, QFileDevice::Permissions *zipMode)
{
    QuaZip zip(package);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(member))
        return false;
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info) || info.isSymbolicLink() || member.endsWith('/'))
        return false;
    QuaZipFile in(&zip);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    char piece[64 * 1024];
    qint64 got;
    bool written = true;
    QCryptographicHash digest(QCryptographicHash::Md5);
    QCryptographicHash strongDigest(QCryptographicHash::Sha256);
    while (written && (got = in.read(piece, sizeof piece)) > 0) {
        written = out.write(piece, got) == got;
        digest.addData(piece, int(got));
        if (sha256)
            strongDigest.addData(piece, int(got));
    }
    written = written && got == 0 && out.flush();
    out.close();
    in.close(); // checks the CRC
    if (!written || in.getZipError() != UNZ_OK) {
        out.remove();
        return false;
    }
    *zipMode = info.getPermissions();
    md5 = QString::fromLatin1(digest.result().toHex());
    if (sha256)
        *sha256 = QString::fromLatin1(strongDigest.result().toHex());
    return true;
}

// The same for a zip staged at `archive`, from one opening of it.
bool unpackMember(const QString &archive, const QString &member, const QString &target,
                  QString &md5, QString *sha256, QFileDevice::Permissions *zipMode)
{
    // A small package is read whole first: finding the end of a zip walks
    // back from its end a kilobyte at a time (for the zip64 record first),
    // which on the file costs a seek and a read per step.
    QFile package(archive);
    if (package.open(QIODevice::ReadOnly) && package.size() <= inMemoryPackageBytes) {
        QBuffer inMemory;
        inMemory.setData(package.readAll());
        package.close();
        return unpackMember(&inMemory, member, target, md5, sha256, zipMode);
    }
    package.close();
    return unpackMember(&package, member, target, md5, sha256, zipMode);
}

} // namespace

bool TovrinUpdater::resumePartialPackage(const QString &stagedPath)
{
    // Only packages and patches: the documents are small and decide the whole run.
    if (!current.isResumable())
        return false;
    const QString record = transfer::resumeRecordPath(stagedPath);
    const QByteArray validator = transfer::readResumeRecord(record);
    const QFileInfo partial(stagedPath);
    if (validator.isEmpty() || partial.isSymLink() || !partial.isFile() || partial.size() <= 0)
        return false;
    auto *file = new QFile(stagedPath);
    if (!file->open(QIODevice::ReadWrite) || !file->seek(file->size())) {
        delete file;
        return false;
    }
    downloadFile = file;
    resumeFrom = file->size();
    resumeValidator = validator;
    resumeRecord = record;
    return true;
}

void TovrinUpdater::logStagedPlace() const
{
    qDebug() << "createUpdateFile() " << relativeDownloadPath(current.url, baseUrl);
    qDebug() << current.url.path(QUrl::FullyDecoded);
    qDebug() << baseUrl.path(QUrl::FullyDecoded);
}

bool TovrinUpdater::createUpdateFile()
{
    QDir().mkpath(stagingDir + stagingPrefix(fileIndex));
    logStagedPlace();

    const QString stagedPath = current.stagedPath;
    if (stagedPath.isEmpty())
        return false; // it would leave the staging directory
    if (!QDir().mkpath(QFileInfo(stagedPath).absolutePath()))
        return false;

    if (downloadFile) {
        downloadFile->close();
        delete downloadFile;
        downloadFile = nullptr;
    }
    resumeFrom = 0;
    resumeValidator.clear();
    resumeRecord.clear();
    heldBody = QByteArray();
    holdingBody = false;
    if (resumePartialPackage(stagedPath))
        return true;
    QFile::remove(transfer::resumeRecordPath(stagedPath));
    if (QFile::exists(stagedPath))
        QFile::remove(stagedPath);

    // A listed package's file is made only if its reply announces a body too
    // long to hold.
    if (current.kind == Request::ListedPackage) {
        holdingBody = true;
        return true;
    }
    downloadFile = transfer::makeStagedFile(stagedPath);
    return downloadFile != nullptr;
}

bool TovrinUpdater::stagedIntact(int entry) const
{
    const UpdateFileEntry &listed = fileIndex.fileList.at(entry);
    // Such a name arrives as the updater package and is handled as one.
    if (listed.fileName.contains(places::updaterExeName))
        return false;
    const QString stagedPath = listedStagedPath(entry, -1);
    if (stagedPath.isEmpty() ||
        releasemodel::unpackedNameOf(QFileInfo(stagedPath).fileName()).isEmpty())
        return false;
    const QString unpacked = unpackedPathOf(stagedPath);
    if (!QFileInfo(unpacked).isFile() || QFileInfo(unpacked).isSymLink())
        return false;
    const QString digest = fileMd5(unpacked);
    if (digest.isEmpty() || digest.compare(listed.hash, Qt::CaseInsensitive) != 0)
        return false;
    // A signed release also names each file's SHA-256; a copy that differs
    // is fetched, and its arrival decides.
    if (signaturesRequired()) {
        const QString signedDigest = fileIndex.fileSha256.value(entry);
        if (signedDigest.isEmpty() || filedigest::fileSha256(unpacked) != signedDigest)
            return false;
    }
    return true;
}

void TovrinUpdater::applyStagedMode(const QString &path, QFileDevice::Permissions unstated) const
{
    constexpr QFileDevice::Permissions plain = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ReadGroup | QFileDevice::ReadOther;
    constexpr QFileDevice::Permissions program =
        plain | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    // The updater is a program; a listed file is what its index says.
    const FileMode mode = current.kind == Request::UpdaterPackage
                              ? FileMode::Program
                              : fileIndex.fileMode.value(current.entry, FileMode::Unstated);
    switch (mode) {
    case FileMode::Program:
        QFile::setPermissions(path, program);
        break;
    case FileMode::Plain:
        QFile::setPermissions(path, plain);
        break;
    case FileMode::Unstated:
        QFile::setPermissions(path, unstated);
        break;
    }
}

bool TovrinUpdater::extractUpdateFile()
{
    unpackedMd5.clear();
    unpackedSha256.clear();
    const QString stagedPath = current.stagedPath;
    const QString packageName = QFileInfo(stagedPath).fileName();
    const QString memberName = unpackedPathOf(packageName);
    qDebug() << relativeDownloadPath(current.url, baseUrl);
    qDebug() << stagedPath;
    const QString directory = stagedPath.left(qMax(0, stagedPath.size() - packageName.size()));
    qDebug() << directory;

    if (downloadFile) {
        downloadFile->flush();
        downloadFile->close();
        delete downloadFile;
        downloadFile = nullptr;
    }
    // A held body never became a file: there is no zip to remove.
    QBuffer held;
    const bool fromMemory = holdingBody;
    if (fromMemory)
        held.setData(heldBody);
    heldBody = QByteArray();
    holdingBody = false;

    const QString archive = directory + packageName;
    const QString target = directory + memberName;
    if (!isInsideStaging(archive, stagingDir) || !isInsideStaging(target, stagingDir))
        return false;
    // Never write through a link left at the destination.
    if (QFileInfo(target).isSymLink())
        QFile::remove(target);
    // Streams the member to disk; an existing file at the target is overwritten.
    QString written;
    QString writtenSha256;
    QString *const sha256 = signaturesRequired() ? &writtenSha256 : nullptr;
    QFileDevice::Permissions zipMode;
    bool unpacked = false;
    if (!memberName.isEmpty() && fromMemory)
        unpacked = unpackMember(&held, memberName, target, written, sha256, &zipMode);
    else if (!memberName.isEmpty())
        unpacked = unpackMember(archive, memberName, target, written, sha256, &zipMode);
    if (unpacked)
        applyStagedMode(target, zipMode);
    if (!fromMemory)
        QFile::remove(archive);

    if (!QFile::exists(target))
        return false;
    downloadFile = new QFile(target);
    if (!downloadFile->open(QIODevice::ReadOnly)) {
        delete downloadFile;
        downloadFile = nullptr;
        return false;
    }
    // Only what this unpacking wrote; an earlier copy left at the target
    // (the member missing from a damaged zip) is read and digested instead.
    unpackedMd5 = written;
    unpackedSha256 = writtenSha256;
    return true;
}
