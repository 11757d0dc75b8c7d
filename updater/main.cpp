#include "commandline.h"
#include "guienvironment.h"
#include "outcome.h"
#include "pause.h"
#include "releasesignature.h"
#include "runlog.h"
#include "singleinstance.h"
#include "tovrinupdater.h"
#include "transfer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QTextCodec>

#include <memory>

namespace {

// Carries the updater's version: only updaters of the same version keep each other out.
const QString instanceGuardName = QStringLiteral("ZEVUp 1.0.6.0");

// The install tool starts the new updater in run mode "update" right after
// replacing the old one, which may not have quite ended yet; only that start
// waits a little for the guard.
constexpr int replacedUpdaterGraceMs = 10000;

bool acquireGuard(platform::SingleInstanceGuard &guard, const UpdaterCommandLine &commandLine)
{
    const bool startedAfterReplacement =
        commandLine.hasRunMode && commandLine.runMode == QLatin1String("update");
    QElapsedTimer waited;
    waited.start();
    while (guard.acquire(instanceGuardName) == platform::SingleInstanceGuard::AlreadyHeld) {
        if (!startedAfterReplacement || waited.elapsed() >= replacedUpdaterGraceMs)
            return false;
        platform::pauseThread(100);
    }
    return true;
}

// The core application of a run, which shows the transfers every event's
// receiver, in whatever thread.
class UpdaterApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        transfer::noteEventReceiver(receiver);
        return QCoreApplication::notify(receiver, event);
    }
};

// Ends a run that never got to its work.
int endEarly(Outcome outcome)
{
    logRunEnd(outcome);
    return int(outcome);
}

} // namespace

int main(int argc, char *argv[])
{
    // Most runs end without a notice: the widgets application, with its
    // display connection and platform plugins, is made only for one.
    std::unique_ptr<QCoreApplication> app = std::make_unique<UpdaterApplication>(argc, argv);
    // Taken as the system holds them, before UTF-8 becomes the locale codec.
    const UpdaterCommandLine commandLine = parseUpdaterCommandLine(argc, argv);
    // Asked about itself, the updater answers and does nothing else: no
    // guard, no log, no tool, no file.
    if (commandLine.asked != programoptions::Asked::Work) {
        const int code = programoptions::answer(commandLine.asked, commandLine.runMode,
                                                updaterProgramText(), int(Outcome::UnknownOption));
        if (commandLine.asked == programoptions::Asked::UnknownOption)
            logRunEnd(Outcome::UnknownOption);
        return code;
    }
    runlog::begin(QCoreApplication::arguments().mid(1));
    qDebug() << "Starting ZEVUpdate...";
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));

    platform::SingleInstanceGuard guard;
    if (!acquireGuard(guard, commandLine))
        return endEarly(Outcome::Busy);

    // Fixed when the program was built: no file or setting the user controls
    // adds a key or turns the check off. The build refuses malformed lists;
    // should one slip through, the updater trusts nothing rather than less.
    bool keysValid = false;
    const releasesignature::PublicKeys keys =
        releasesignature::parsePublicKeys(QStringLiteral(ZEV_UPDATE_PUBLIC_KEYS), &keysValid);
    if (!keysValid)
        return endEarly(Outcome::NothingToDo);

    std::unique_ptr<TovrinUpdater> updater;
    {
        const transfer::BearerPluginsSkipped skipped;
        updater = std::make_unique<TovrinUpdater>();
    }
    updater->setPublicKeys(keys);
    // Queued: a starter that fails at once emits sysFinished() before exec()
    // runs, and a direct quit() would be lost then.
    QObject::connect(updater.get(), SIGNAL(sysFinished()), app.get(), SLOT(quit()),
                     Qt::QueuedConnection);

    if (commandLine.hasWalletConfigPath)
        updater->setWalletConfigPath(commandLine.walletConfigPath);

    if (!commandLine.hasRunMode) {
        updater->requestManifest();
    } else {
        const QString &mode = commandLine.runMode;
        updater->initStagingDir();
        // "install" starts the tool itself; a second start here would bring a
        // second elevation prompt and a second tool on the same files.
        if (mode != QLatin1String("install"))
            updater->startInstallTool(false);
        if (mode == QLatin1String("download"))
            updater->requestManifest();
        else if (mode == QLatin1String("install"))
            updater->startInstall();
        else if (mode == QLatin1String("update"))
            updater->requestFileIndex();
        else
            return endEarly(Outcome::NothingToDo); // nothing would ever end the run
    }
    app->exec();

    if (updater->noticeDeferred()) {
        // The run's last step was a notice: it is shown now, by a widgets
        // application that takes the core one's place.
        app.reset();
        platform::prepareGuiEnvironment();
        QApplication gui(argc, argv);
        updater->showDeferredNotice();
        const Outcome outcome = updater->outcome();
        updater.reset(); // its tray icon goes before the application
        return int(outcome);
    }
    return int(updater->outcome());
}
