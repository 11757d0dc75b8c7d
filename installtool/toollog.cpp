#include "toollog.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex logLock;
platform::SafeFile *toolLog = nullptr;
platform::SafeFile *toolLogCopy = nullptr;
QtMessageHandler previousHandler = nullptr;
bool alsoPrevious = false;

void writeToToolLog(QtMsgType type, const QMessageLogContext &where, const QString &message)
{
    // UTC time first: the log is read on another machine, by support.
    const QByteArray line =
        QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
        qFormatLogMessage(type, where, message).toUtf8() + '\n';
    const QMutexLocker locked(&logLock);
    // A line the log cannot take still goes where it would have gone.
    if ((!toolLog->write(line.constData(), line.size()).ok() || alsoPrevious) && previousHandler)
        previousHandler(type, where, message);
    if (toolLogCopy)
        toolLogCopy->write(line.constData(), line.size());
}

} // namespace

void keepToolLog(platform::SafeFile &&log, bool privileged)
{
    if (privileged)
        log.takeOverDiagnostics();
    alsoPrevious = !privileged;
    {
        const QMutexLocker locked(&logLock);
        // Open to the process's end, never destroyed: the handler may be
        // called as late as the static destructors.
        if (!toolLog)
            toolLog = new platform::SafeFile;
        *toolLog = std::move(log);
    }
    previousHandler = qInstallMessageHandler(writeToToolLog);
}

void keepToolLogCopy(platform::SafeFile &&copy)
{
    const QMutexLocker locked(&logLock);
    if (!toolLogCopy)
        toolLogCopy = new platform::SafeFile; // to the process's end, like the log
    *toolLogCopy = std::move(copy);
}
