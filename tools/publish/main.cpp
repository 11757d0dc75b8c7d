/*
 * Parses the command line, runs the one action it asks for and turns the outcome into the exit
 * status: 2 for a wrong command line, otherwise what the action returns. Help and similar texts go
 * to standard output, errors to standard error. Publishing is the one case that leaves the switch
 * and goes on below it.
 */
#include "interrupt.h"
#include "publisher.h"
#include "publishoptions.h"
#include "rolloutcommand.h"
#include "signingkey.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zev-publish"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    PublishOptions options;
    QString message;
    switch (parsePublishCommandLine(QCoreApplication::arguments(), options, message)) {
    case ParseOutcome::Done:
        out << message;
        return 0;
    case ParseOutcome::Error:
        err << QStringLiteral("zev-publish: ") << message << Qt::endl
            << QStringLiteral("Usage: zev-publish [options] --release N --base-url URL "
                              "RELEASE_DIR OUTPUT_DIR\n"
                              "       zev-publish keygen OUT\n"
                              "Run \"zev-publish --help\" for more.")
            << Qt::endl;
        return 2;
    case ParseOutcome::Keygen:
        return signingkey::keygen(options.outputDir, out, err);
    case ParseOutcome::Rollout:
        return changeRollout(options, out, err);
    case ParseOutcome::Run:
        break;
    }
    // Ctrl-C while packing: the run stops, removes what it built, and the
    // program then ends as interrupted.
    platform::catchInterrupts();
    const int status = publish(options, out, err);
    // A run that still succeeded after Ctrl-C keeps its status 0. The streams are flushed first,
    // because buffered messages could otherwise be lost when the program ends here.
    if (status != 0 && platform::interruptRequested()) {
        out.flush();
        err.flush();
        platform::endAsInterrupted();
    }
    return status;
}
