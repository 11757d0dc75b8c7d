#include "runlog.h"

#include "userfolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRandomGenerator>

namespace {

// The lines that tell how a run goes, by their fixed beginnings (the texts
// of the updater's diagnostics). Anything else a run says is about one
// file or one transfer.
const char *const runLines[] = {
    "Starting ZEVUpdate...",
    "run ends",
    "run summary",
    "version is latest",
    "all files is update",
    "files is update over",
    "nothing staged",
    "install tool",
    "wallet ",
    "not started",
    "showTrayMessage()",
    "result channel taken",
    "signature ",
    "release refused",
    "transfer refused",
    "sha256 fail",
    "patch failed",
    "patches ignored",
    "resume refused",
    "proxy asks",
    "updater ",
};

const char *levelName(RunLog::Level level)
{
    switch (level) {
    case RunLog::Level::Verbose:
        return "verbose";
    case RunLog::Level::Info:
        return "info";
    case RunLog::Level::Warning:
        return "warning";
    case RunLog::Level::Error:
        return "error";
    }
    return "info";
}

} // namespace

bool RunLog::open(const QString &dir, bool verboseLines, const QString &id)
{
    if (dir.isEmpty())
        return false;
    // Made private, as the XDG rules ask: on Linux the unprivileged install
    // tool keeps its place in the same folder and refuses one that others
    // may change, which a umask of 002 would otherwise leave.
    if (!QFileInfo(dir).isDir()) {
        if (!QDir().mkpath(dir))
            return false;
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                       QFileDevice::ExeOwner);
    }
    const QString path = dir + QLatin1Char('/') + fileName;
    // Two runs may rotate at once; the later rename only moves one
    // generation further.
    if (QFileInfo(path).size() >= rotateBytes) {
        for (int older = keptOlder; older >= 1; --older) {
            const QString from =
                older == 1 ? path : path + QLatin1Char('.') + QString::number(older - 1);
            const QString to = path + QLatin1Char('.') + QString::number(older);
            QFile::remove(to);
            QFile::rename(from, to);
        }
    }
    file.setFileName(path);
    // Unbuffered appends: each line one write at the end, whoever else
    // appends meanwhile (an updater of another version), and nothing lost
    // when the run is killed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    runId = id;
    verbose = verboseLines;
    written = 0;
    cutNoted = false;
    return true;
}

void RunLog::write(Level level, const QString &text)
{
    if (!file.isOpen() || (level == Level::Verbose && !verbose))
        return;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QByteArray line = stamp.toUtf8() + ' ' + levelName(level) + ' ' + runId.toUtf8() + ' ';
    if (written >= runCapBytes) {
        if (cutNoted)
            return;
        cutNoted = true;
        line += "log cut: this run wrote its limit; the rest is in the debug output only\n";
    } else {
        // One line per entry, whatever a text holds.
        QString flat = text;
        flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
        line += flat.toUtf8() + '\n';
    }
    if (file.write(line) == line.size())
        written += line.size();
}

RunLog::Level RunLog::levelOf(QtMsgType type, const QString &text)
{
    switch (type) {
    case QtWarningMsg:
        return Level::Warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        return Level::Error;
    case QtInfoMsg:
        return Level::Info;
    case QtDebugMsg:
        break;
    }
    for (const char *beginning : runLines) {
        if (text.startsWith(QLatin1String(beginning)))
            return Level::Info;
    }
    return Level::Verbose;
}

namespace runlog {
namespace {

QMutex logLock;
RunLog *processLog = nullptr;
QtMessageHandler debugOutput = nullptr;
QElapsedTimer sinceBegin;

void writeBoth(QtMsgType type, const QMessageLogContext &where, const QString &text)
{
    if (debugOutput)
        debugOutput(type, where, text);
    const QMutexLocker locked(&logLock);
    if (processLog)
        processLog->write(RunLog::levelOf(type, text), text);
}

} // namespace

void begin(const QStringList &arguments)
{
    const QMutexLocker locked(&logLock);
    if (processLog)
        return;
    sinceBegin.start();
    auto *log = new RunLog; // to the process's end: lines may come as late as its exit
    const QString runId =
        QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    const bool verbose =
        qEnvironmentVariable("ZEV_UPDATE_LOG").compare(QLatin1String("verbose"),
                                                       Qt::CaseInsensitive) == 0;
    if (!log->open(platform::updaterLogDir(), verbose, runId)) {
        delete log;
        return;
    }
    QStringList quoted;
    for (const QString &argument : arguments)
        quoted << QLatin1Char('"') + argument + QLatin1Char('"');
    log->write(RunLog::Level::Info,
               QStringLiteral("ZEVUpdate %1 pid %2 arguments: %3")
                   .arg(QStringLiteral(ZEV_UPDATER_VERSION))
                   .arg(QCoreApplication::applicationPid())
                   .arg(quoted.join(QLatin1Char(' '))));
    processLog = log;
    debugOutput = qInstallMessageHandler(writeBoth);
}

double elapsedSeconds()
{
    return sinceBegin.isValid() ? double(sinceBegin.elapsed()) / 1000.0 : 0.0;
}

} // namespace runlog
