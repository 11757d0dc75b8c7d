#include "detachedstart.h"
#include "detachedstart_p.h"
#include "useraccount.h"

#include <QDebug>
#include <QDir>
#include <QProcess>

namespace platform {

namespace {

std::vector<std::wstring> toNative(const QStringList &arguments)
{
    std::vector<std::wstring> native;
    native.reserve(size_t(arguments.size()));
    for (const QString &argument : arguments)
        native.push_back(argument.toStdWString());
    return native;
}

} // namespace

ProgramWatch::~ProgramWatch()
{
    reset();
}

void ProgramWatch::reset(long long nativeWatch)
{
    zev::native::closeEndWatch(watch_);
    watch_ = nativeWatch;
    ended_ = false;
    exitCode_ = -1;
}

long long *ProgramWatch::nativeSlot()
{
    reset();
    return &watch_;
}

bool ProgramWatch::ended(int &exitCode)
{
    if (!ended_)
        ended_ = zev::native::programEndSeen(watch_, exitCode_);
    exitCode = exitCode_;
    return ended_;
}

bool startWatched(const QString &program, const QStringList &arguments, ProgramWatch &watch)
{
    if (invokingUserIds().elevated || zev::native::elevatedWithinAccount())
        return startDetachedForUser(program, arguments);
    const std::wstring path = QDir::toNativeSeparators(program).toStdWString();
    return zev::native::startDetachedAsSelf(path, toNative(arguments), watch.nativeSlot())
           || QProcess::startDetached(program, arguments);
}

bool startDetachedForUser(const QString &program, const QStringList &arguments)
{
    const InvokingUserIds user = invokingUserIds();
    const std::vector<std::wstring> native = toNative(arguments);
    const std::wstring path = QDir::toNativeSeparators(program).toStdWString();
    if (user.elevated)
        return zev::native::startDetachedAsUser(path, native, user.uid);
    // Elevated within the user's own account (Windows): the program gets the
    // desktop shell's unelevated token, or does not start at all.
    if (zev::native::elevatedWithinAccount()) {
        const bool started = zev::native::startDetachedUnelevated(path, native);
        if (!started)
            qDebug() << "not started: no unelevated token for" << program;
        return started;
    }
    // Either way the program gets the caller's plain process state back,
    // not the one this process took on for its own work.
    return zev::native::startDetachedAsSelf(path, native)
           || QProcess::startDetached(program, arguments);
}

} // namespace platform
