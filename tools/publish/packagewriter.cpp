/*
 * Writes a file into a zip of its own and reads such a zip back, in both directions piece by piece
 * with MD5 and SHA-256 taken over the uncompressed bytes. The digests from writing and from
 * reading are therefore comparable. Both functions fill the digests after their last check, so a
 * failure leaves them untouched. A failed write can leave an unfinished zip at its path, which is
 * the caller's to remove.
 */
#include "packagewriter.h"

#include "interrupt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

namespace {

constexpr qint64 pieceSize = 64 * 1024;

// Zip64 headers are only written where a plain zip cannot hold the sizes, so
// that ordinary packages stay readable by every unzip.
constexpr qint64 zip64Threshold = 0xFFFFFFFFLL - 0xFFFF;

} // namespace

QString writePackage(const QString &sourcePath, const QString &memberName, const QString &zipPath,
                     PackedDigests &digests, const std::function<void(qint64)> &progress)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(sourcePath, source.errorString());
    // Taken once, before packing: it selects the zip format and is compared with the number of
    // bytes copied at the end.
    const qint64 size = source.size();

    QuaZip zip(zipPath);
    zip.setUtf8Enabled(true);
    // Has to be settled before the member is opened. From 4294901760 bytes on (0xFFFFFFFF less
    // 0xFFFF) the Zip64 form is used.
    zip.setZip64Enabled(size >= zip64Threshold);
    if (!zip.open(QuaZip::mdCreate))
        return QStringLiteral("cannot create %1 (zip error %2)")
            .arg(zipPath)
            .arg(zip.getZipError());

    QuaZipNewInfo info(memberName);
    // The earliest date a zip entry's time field can hold. The source's own time would make equal
    // files give different packages.
    info.dateTime = QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    // Cleared before setPermissions() below, which puts the mode into the external attributes.
    info.internalAttr = 0;
    info.externalAttr = 0;
    // Fixed modes keep packages reproducible; only the executable bit travels,
    // so programs unpack runnable where the file system has such a bit.
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther;
    if (source.permissions() & QFileDevice::ExeOwner)
        mode |= QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    info.setPermissions(mode);

    QuaZipFile member(&zip);
    if (!member.open(QIODevice::WriteOnly, info))
        return QStringLiteral("cannot add %1 to %2 (zip error %3)")
            .arg(memberName, zipPath)
            .arg(member.getZipError());

    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray piece(int(pieceSize), Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        // Asked once per piece, so a Ctrl-C waits for at most 64 KiB of work.
        if (platform::interruptRequested())
            return QStringLiteral("interrupted");
        const qint64 got = source.read(piece.data(), pieceSize);
        if (got < 0)
            return QStringLiteral("cannot read %1: %2").arg(sourcePath, source.errorString());
        if (got == 0)
            break;
        if (member.write(piece.constData(), got) != got)
            return QStringLiteral("cannot write %1 (zip error %2)")
                .arg(zipPath)
                .arg(member.getZipError());
        md5.addData(piece.constData(), int(got));
        sha256.addData(piece.constData(), int(got));
        copied += got;
        if (progress)
            progress(got);
    }
    // The member is closed before the archive, as the zip's directory is written last and needs
    // the member's final sizes and CRC. Compressed data may still be flushed in either close, so
    // errors are checked after both.
    member.close();
    if (member.getZipError() != ZIP_OK)
        return QStringLiteral("cannot finish %1 (zip error %2)")
            .arg(zipPath)
            .arg(member.getZipError());
    zip.close();
    if (zip.getZipError() != ZIP_OK)
        return QStringLiteral("cannot finish %1 (zip error %2)")
            .arg(zipPath)
            .arg(zip.getZipError());
    // Catches a source that grew or shrank while it was read; the package would hold a mix of two
    // states.
    if (copied != size)
        return QStringLiteral("%1 changed size while it was packed").arg(sourcePath);
    digests.md5 = QString::fromLatin1(md5.result().toHex());
    digests.sha256 = QString::fromLatin1(sha256.result().toHex());
    return QString();
}

QString readPackage(const QString &zipPath, const QString &memberName, PackedDigests &digests,
                    qint64 &fileSize)
{
    QuaZip zip(zipPath);
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(memberName))
        return QStringLiteral("cannot find %1 in %2").arg(memberName, zipPath);
    QuaZipFile member(&zip);
    if (!member.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1 in %2").arg(memberName, zipPath);
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray piece(int(pieceSize), Qt::Uninitialized);
    qint64 read = 0;
    // Declared outside the loop because its last value matters: 0 is the end of the member, a
    // negative one a read error, and the check below tells them apart.
    qint64 got;
    while ((got = member.read(piece.data(), pieceSize)) > 0) {
        md5.addData(piece.constData(), int(got));
        sha256.addData(piece.constData(), int(got));
        read += got;
    }
    member.close(); // checks the CRC
    if (got < 0 || member.getZipError() != UNZ_OK)
        return QStringLiteral("cannot read %1 in %2").arg(memberName, zipPath);
    digests.md5 = QString::fromLatin1(md5.result().toHex());
    digests.sha256 = QString::fromLatin1(sha256.result().toHex());
    // The size of the whole zip on disk, while fileSize is the unpacked length of the member.
    digests.packageSize = QFile(zipPath).size();
    fileSize = read;
    return QString();
}
