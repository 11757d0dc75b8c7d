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
    unpackedMd5.clear();
    QString expected;
    if (selfUpdateDone) {
        expected = manifest.updateSystemMd5;
    } else if (manifestDone || fileIndexDone) {
        return true; // documents carry no digest
    } else {
        // The position has already moved past the entry that arrived.
        const int arrived = fileIndexPos - 1;
        if (arrived >= 0 && arrived < fileIndex.fileList.size()) {
            const UpdateFileEntry &entry = fileIndex.fileList.at(arrived);
            expected = entry.hash;
            qDebug() << "filename" << entry.fileName;
        }
        qDebug() << "localmd5" << digest << "checkMD5" << expected;
    }
    if (!digest.isEmpty() && !expected.isEmpty())
        return digest.compare(expected, Qt::CaseInsensitive) == 0;
    qDebug() << "localmd5" << digest << "checkMD5" << expected;
    return false;
}
