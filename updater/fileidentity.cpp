/*
 * Checks a download's MD5 against the one the manifest or file index lists, chosen by the kind of
 * the current request; the other functions pass straight through to the platform and filedigest
 * helpers.
 */
#include "tovrinupdater.h"

#include "filedigest.h"
#include "fileversion.h"

#include <QDebug>
#include <QFile>

QString TovrinUpdater::fileVersion(const QString &path)
{
    return platform::fileVersion(path);
}

QString TovrinUpdater::deviceMd5(QIODevice *device)
{
    return filedigest::deviceMd5(device);
}

QString TovrinUpdater::fileMd5(const QString &path)
{
    return filedigest::fileMd5(path);
}

bool TovrinUpdater::checkMD5()
{
    // The digest taken while the file was unpacked, when it was; else read.
    const QString digest =
        downloadFile && !unpackedMd5.isEmpty() ? unpackedMd5 : deviceMd5(downloadFile);
    // Cleared before the early return below, so that this digest cannot be taken for a later
    // download's.
    unpackedMd5.clear();
    QString expected;
    switch (current.kind) {
    case Request::Signature:
    case Request::Manifest:
    case Request::FileIndex:
        return true; // documents carry no digest
    case Request::UpdaterPackage:
        expected = manifest.updateSystemMd5;
        break;
    case Request::ListedPackage:
    case Request::ListedPatch: // its result, where the package's file would be
        // An index outside the list, such as -1, leaves the expected digest empty, and the check
        // then ends in false.
        if (current.entry >= 0 && current.entry < fileIndex.fileList.size()) {
            const UpdateFileEntry &entry = fileIndex.fileList.at(current.entry);
            expected = entry.hash;
            qDebug() << "filename" << entry.fileName;
        }
        qDebug() << "localmd5" << digest << "checkMD5" << expected;
        break;
    }
    // Two empty digests would compare equal, so both must be present before the comparison counts.
    if (!digest.isEmpty() && !expected.isEmpty())
        return digest.compare(expected, Qt::CaseInsensitive) == 0;
    qDebug() << "localmd5" << digest << "checkMD5" << expected;
    return false;
}
