#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The updater's log a user can send: every run appends time-stamped lines,
// with their level and the run's id, to "updater.log" in the user's own
// state folder (platform::updaterLogDir()), besides the debug output, which
// keeps every line as before. Lines about single files are "verbose" and
// reach the file only when ZEV_UPDATE_LOG=verbose; the rest are "info",
// Qt's warnings "warning" and worse "error". The folder holds a few runs'
// worth: a file past rotateBytes at a run's start becomes "updater.log.1"
// (the one before "updater.log.2"), and one run writes at most runCapBytes.
class RunLog
{
public:
    enum class Level { Verbose, Info, Warning, Error };

    static constexpr qint64 rotateBytes = 256 * 1024;
    static constexpr qint64 runCapBytes = 16 * 1024 * 1024;
    static constexpr int keptOlder = 2;
    static inline const QString fileName = QStringLiteral("updater.log");

    // Rotates and opens the log in `dir` (made when missing). False, and
    // nothing written, when it cannot be opened.
    bool open(const QString &dir, bool verbose, const QString &runId);
    bool isOpen() const { return file.isOpen(); }
    QString path() const { return file.fileName(); }

    // Appends one line; `text` as the debug output has it.
    void write(Level level, const QString &text);

    // A debug line's level, from its beginning: what says how the run goes
    // (its start and end, decisions, refusals, failures, notices, the tool)
    // is "info"; what follows single files and transfers is "verbose".
    static Level levelOf(QtMsgType type, const QString &text);

private:
    QFile file;
    QString runId;
    bool verbose = false;
    qint64 written = 0;
    bool cutNoted = false;
};

namespace runlog {

// Starts the run's log for this process: from here on every diagnostic
// also goes to the user's log file, headed by a line naming the program,
// its version and `arguments`. Nothing but the debug output when the file
// cannot be had.
void begin(const QStringList &arguments);

// Seconds since begin(), for the run's summary.
double elapsedSeconds();

} // namespace runlog
