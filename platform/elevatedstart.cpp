/*
 * Converts Qt strings to the wide strings of the native layer, which does the elevated start and
 * the Windows quoting.
 */
#include "elevatedstart.h"
#include "elevatedstart_p.h"
#include "detachedstart.h"

#include <QDir>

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

bool startElevated(const QString &program, const QStringList &arguments, ProgramWatch *watch)
{
    // nativeSlot() closes and clears any earlier watch before the start, so that one is lost even
    // if this start fails.
    return zev::native::startElevated(QDir::toNativeSeparators(program).toStdWString(),
                                      toNative(arguments), watch ? watch->nativeSlot() : nullptr);
}

QString windowsParameterText(const QStringList &arguments)
{
    return QString::fromStdWString(zev::native::windowsParameterText(toNative(arguments)));
}

} // namespace platform
