#include "applymode.h"
#include "safedir.h"
#include "releasesignature.h"
#include "selfreplace.h"
#include "toolcontext.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // First: nothing the caller set up (a umask, limits, ignored signals)
    // may shape what the elevated run does.
    const bool unlimited = platform::resetInheritedProcessState();
    // No window and no event loop; the core application object is all the
    // tool needs, and it also runs where no display is reachable (pkexec).
    QCoreApplication app(argc, argv);
    ToolContext context;
    // Fixed when the tool was built, like the updater's. The build refuses a
    // malformed list; should one slip through, the tool does nothing.
    bool keysValid = false;
    context.publicKeys =
        releasesignature::parsePublicKeys(QStringLiteral(ZEV_UPDATE_PUBLIC_KEYS), &keysValid);
    if (!keysValid)
        return 0;
    const QString ownDir = QCoreApplication::applicationDirPath();
    initToolDirs(context);
    context.walletDir = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : ownDir;
    context.walletConfigPath = argc >= 3 ? QString::fromLocal8Bit(argv[2]) : QString();
    // A run that could be cut short half-way is not begun.
    if (argc >= 4)
        return unlimited ? runReplacementMode(context, QString::fromLocal8Bit(argv[3]), ownDir) : 0;
    return unlimited ? runApplyMode(context, ownDir) : refuseApplyMode();
}
