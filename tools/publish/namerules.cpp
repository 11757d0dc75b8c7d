#include "namerules.h"

#include "release.h"

#include "pathrules.h"
#include "places.h"

#include <QStringList>
#include <QUrl>

namespace namerules {

namespace {

// Stands in for a file's digest: the checks depend on its length and on its
// being hex, never on its value.
const QString sampleMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");

bool isReservedDeviceName(const QString &component)
{
    const QString stem = component.section(QLatin1Char('.'), 0, 0).toUpper();
    static const QStringList fixed = {QStringLiteral("CON"), QStringLiteral("PRN"),
                                      QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (fixed.contains(stem))
        return true;
    return stem.size() == 4 &&
           (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
           stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

// The updater builds the package URL from text in tolerant mode and stages the
// download under the URL's decoded path; both must give back the same name.
QString urlRefusal(const QString &relativePath, const QString &filesUrl)
{
    for (const QChar c : {QLatin1Char('#'), QLatin1Char('?'), QLatin1Char('%')}) {
        if (relativePath.contains(c))
            return QStringLiteral("contains '%1', which does not travel in a URL path unencoded")
                .arg(c);
    }
    if (!releasemodel::survivesUrl(filesUrl, releasemodel::packageName(relativePath, sampleMd5)))
        return QStringLiteral("does not survive the package URL unchanged");
    return QString();
}

} // namespace

QString packageName(const QString &baseName, const QString &md5)
{
    return releasemodel::packageName(baseName, md5);
}

bool isServerDocumentName(const QString &name)
{
    return name == manifestName || name == fileIndexName;
}

QString windowsRefusal(const QString &component)
{
    for (const QChar c : component) {
        if (c.unicode() < 0x20)
            return QStringLiteral("contains a control character");
        if (QStringLiteral("<>:\"|?*\\").contains(c))
            return QStringLiteral("contains '%1', which Windows does not allow in a name").arg(c);
    }
    if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
        return QStringLiteral("ends with a dot or blank, which Windows drops");
    if (isReservedDeviceName(component))
        return QStringLiteral("is a Windows device name");
    return QString();
}

QString refusal(const QString &relativePath, const QString &filesUrl, bool packagesAtTop)
{
    const QStringList components = relativePath.split(QLatin1Char('/'));
    // The specific reasons first; the path rules, which updater and install
    // tool apply as well, catch the rest (a short-name form among them).
    for (const QString &component : components) {
        const QString why = windowsRefusal(component);
        if (!why.isEmpty())
            return why;
    }
    if (!pathrules::isSafeRelativePath(relativePath))
        return QStringLiteral("breaks the path rules");
    for (const QString &component : components) {
        if (component.isEmpty() || !pathrules::isSafePathComponent(component))
            return QStringLiteral("breaks the path rules");
    }
    const QString why = urlRefusal(relativePath, filesUrl);
    if (!why.isEmpty())
        return why;

    // The updater takes any transfer whose name contains this for its own package.
    if (packageName(components.last(), sampleMd5).contains(places::updaterExeName))
        return QStringLiteral("contains \"%1\"; the updater would take its package for the "
                              "updater's own")
            .arg(places::updaterExeName);
    if (components.size() == 1 &&
        components.first().compare(places::stateFileName, Qt::CaseInsensitive) == 0)
        return QStringLiteral("is the wallet's state file, which the install tool writes itself");
    if (components.size() == 1 &&
        (components.first().compare(places::updaterExeName, Qt::CaseInsensitive) == 0 ||
         components.first().compare(places::installToolExeName, Qt::CaseInsensitive) == 0))
        return QStringLiteral("is the updater or the install tool under another spelling");
    if (packagesAtTop && isServerDocumentName(components.first()))
        return QStringLiteral("shares its name with a server document at the top of the tree");
    return QString();
}

} // namespace namerules
