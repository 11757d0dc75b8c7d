#include "pathrules.h"

#include <QRegularExpression>

namespace pathrules {

bool isSafeRelativePath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')))
        return false;
    if (path.size() >= 2 && path.at(0).isLetter() && path.at(0).unicode() < 0x80
        && path.at(1) == QLatin1Char(':'))
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList components = path.split(separators);
    for (const QString &component : components) {
        if (component == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isSafePathComponent(const QString &component)
{
    return !component.contains(QLatin1Char('/')) && !component.contains(QLatin1Char('\\'))
           && !component.contains(QLatin1Char(':')) && component != QLatin1String("..");
}

} // namespace pathrules
