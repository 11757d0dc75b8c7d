#include "pathrules.h"

#include "safedir.h"

#include <QRegularExpression>

namespace pathrules {

bool isSafeRelativePath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')))
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList components = path.split(separators);
    for (const QString &component : components) {
        // Empty and "." components change nothing; every other one must be
        // a name the file system takes as it stands (which also rules out
        // a drive part, as it holds a colon).
        if (component.isEmpty() || component == QLatin1String("."))
            continue;
        if (!platform::isPlainEntryName(component))
            return false;
    }
    return true;
}

bool isSafePathComponent(const QString &component)
{
    // Empty or "." adds no level to the path it is joined into.
    return component.isEmpty() || component == QLatin1String(".")
           || platform::isPlainEntryName(component);
}

} // namespace pathrules
