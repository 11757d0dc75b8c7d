#include "ipcowner.h"
#include "ipcowner_p.h"
#include "useraccount.h"

#include <QFile>
#include <QMutex>
#include <QSharedMemory>

namespace platform {
namespace {

const char tempFolderVariable[] = "TMPDIR";

// The variable is process-wide, so nested and concurrent pins share one
// setting and the last one out restores what was there before.
QMutex pinMutex;
int pinCount = 0;
bool hadTempFolder = false;
QByteArray savedTempFolder;

// Qt names a segment's key file "qipc_sharedmemory_<name>" and the key file
// of its lock "qipc_systemsem_<name>", side by side.
const QString segmentPrefix = QStringLiteral("qipc_sharedmemory_");
const QString semaphorePrefix = QStringLiteral("qipc_systemsem_");

} // namespace

IpcKeyFolderPin::IpcKeyFolderPin()
{
    const QString folder = QString::fromStdWString(zev::native::ipcKeyFolder());
    if (folder.isEmpty())
        return;
    const QMutexLocker lock(&pinMutex);
    if (pinCount++ > 0)
        return;
    hadTempFolder = qEnvironmentVariableIsSet(tempFolderVariable);
    savedTempFolder = qgetenv(tempFolderVariable);
    qputenv(tempFolderVariable, QFile::encodeName(folder));
}

IpcKeyFolderPin::~IpcKeyFolderPin()
{
    if (zev::native::ipcKeyFolder().empty())
        return;
    const QMutexLocker lock(&pinMutex);
    if (--pinCount > 0)
        return;
    if (hadTempFolder)
        qputenv(tempFolderVariable, savedTempFolder);
    else
        qunsetenv(tempFolderVariable);
}

bool handToInvokingUser(const QSharedMemory &segment)
{
    // Windows elevates within the user's own account: never elevated "for"
    // someone else, so nothing is handed over there.
    const InvokingUserIds user = invokingUserIds();
    if (!user.elevated)
        return true;
    const QString segmentFile = segment.nativeKey();
    const int nameStart = segmentFile.lastIndexOf(QLatin1Char('/')) + 1;
    if (segmentFile.midRef(nameStart, segmentPrefix.size()) != segmentPrefix)
        return false;
    const QString semaphoreFile = segmentFile.left(nameStart) + semaphorePrefix
                                  + segmentFile.mid(nameStart + segmentPrefix.size());
    return zev::native::handIpcObjectsTo(segmentFile.toStdWString(), semaphoreFile.toStdWString(),
                                         user.uid, user.gid);
}

} // namespace platform
