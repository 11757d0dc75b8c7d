// A process on one side of the result channel, for tests across processes
// and accounts:
//   channelhelper write <text> <holdMs>   exit 0 when the report was made
//   channelhelper read <timeoutMs>        prints the first text seen; exit 0 when one was
#include "resultchannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("write"))
        return resultchannel::writeInstallResult(args.at(2), args.at(3).toInt()) ? 0 : 1;
    if (args.size() == 3 && args.at(1) == QLatin1String("read")) {
        QElapsedTimer timer;
        timer.start();
        do {
            const QString text = resultchannel::readInstallResult();
            if (!text.isEmpty()) {
                std::printf("%s\n", text.toUtf8().constData());
                return 0;
            }
            QThread::msleep(20);
        } while (timer.elapsed() < args.at(2).toInt());
        return 1;
    }
    return 2;
}
