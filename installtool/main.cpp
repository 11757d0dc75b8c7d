#include "applymode.h"
#include "programarguments.h"
#include "safedir.h"
#include "releasesignature.h"
#include "selfreplace.h"
#include "toolcommandline.h"
#include "toolcontext.h"
#include "useraccount.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    // Asked about itself, the tool answers before it changes its own
    // process state, which would lead its output nowhere when privileged,
    // and does nothing else.
    const QString first = argc >= 2 ? QString::fromLocal8Bit(argv[1]) : QString();
    const programoptions::Asked asked = platform::isRequestingAccountOption(first)
                                            ? programoptions::Asked::Work
                                            : programoptions::firstArgument(first);
    if (asked != programoptions::Asked::Work)
        return programoptions::answer(asked, first, toolProgramText(), toolUnknownOptionCode);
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
    // The wide command line on Windows: a wallet path in CJK characters
    // must not pass through a western code page.
    QStringList arguments = platform::programArguments(argc, argv);
    // The account that asked, named by the updater where the system does not
    // say it (Windows); an option of its own, so the positions stay as they are.
    if (!platform::takeRequestingAccount(arguments))
        return 0;
    initToolDirs(context);
    context.walletDir = arguments.size() >= 1 ? arguments[0] : ownDir;
    context.walletConfigPath = arguments.size() >= 2 ? arguments[1] : QString();
    // A run that could be cut short half-way is not begun.
    if (arguments.size() >= 3)
        return unlimited ? runReplacementMode(context, arguments[2], ownDir) : 0;
    return unlimited ? runApplyMode(context, ownDir) : refuseApplyMode(context, ownDir);
}
