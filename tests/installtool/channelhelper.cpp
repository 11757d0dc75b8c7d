// A process on one side of the result channel, for tests across processes
// and accounts:
//   channelhelper write <text> <holdMs> [<folder> <rootFolder> <uid> <gid>]
//       exit 0 when the report was made
//   channelhelper read <timeoutMs> [<notBefore> [<folder> <rootFolder> <uid>]]
//       prints the first text seen; exit 0 when one was
//   channelhelper plant <key> <text> <mode>
//       leaves a System V segment with `text` under the key (decimal; 0 for
//       none), made by this process's account with the octal mode; prints
//       its id; exit 0 when made
//   channelhelper exhaust
//       leaves segments until the system makes no more; prints their ids;
//       exit 0 when it was the system's limit that stopped it
// Without a folder the place is the one of the account the process works for.
#include "resultchannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

platform::IpcPlace placeFrom(const QStringList &args, int first, bool withGid)
{
    if (args.size() <= first)
        return platform::ipcPlace();
    platform::IpcPlace place;
    place.folder = args.at(first);
    place.rootFolder = args.value(first + 1);
    place.uid = args.value(first + 2).toUInt();
    place.gid = withGid ? args.value(first + 3).toUInt() : place.uid;
    place.handOver = false;
    return place;
}

int plant(const QStringList &args)
{
    const QByteArray payload = resultchannel::encode(args.at(3));
    const key_t key = key_t(args.at(2).toLongLong());
    const int id = ::shmget(key == 0 ? IPC_PRIVATE : key, size_t(payload.size()),
                            IPC_CREAT | IPC_EXCL | args.at(4).toInt(nullptr, 8));
    if (id < 0)
        return 1;
    void *view = ::shmat(id, nullptr, 0);
    if (view == reinterpret_cast<void *>(-1))
        return 1;
    std::memcpy(view, payload.constData(), size_t(payload.size()));
    ::shmdt(view);
    std::printf("%d\n", id);
    return 0;
}

int exhaust()
{
    for (;;) {
        const int id = ::shmget(IPC_PRIVATE, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0)
            return errno == ENOSPC ? 0 : 1;
        std::printf("%d\n", id);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString command = args.value(1);
    if (command == QLatin1String("write") && (args.size() == 4 || args.size() == 8))
        return resultchannel::writeInstallResult(args.at(2), args.at(3).toInt(),
                                                 placeFrom(args, 4, true))
                   ? 0
                   : 1;
    if (command == QLatin1String("read") && args.size() >= 3 && args.size() <= 7) {
        const qint64 notBefore = args.value(3).toLongLong();
        const platform::IpcPlace place = placeFrom(args, 4, false);
        QElapsedTimer timer;
        timer.start();
        do {
            const QString text = resultchannel::readInstallResult(notBefore, place);
            if (!text.isEmpty()) {
                std::printf("%s\n", text.toUtf8().constData());
                return 0;
            }
            QThread::msleep(20);
        } while (timer.elapsed() < args.at(2).toInt());
        return 1;
    }
    if (command == QLatin1String("plant") && args.size() == 5)
        return plant(args);
    if (command == QLatin1String("exhaust") && args.size() == 2)
        return exhaust();
    return 2;
}
