/*
 * Walks the release directory once and puts each entry through a chain of checks in which the
 * first match decides where it goes. Refusals are collected, so a single run reports them
 * together. The three lists are sorted at the end because the walk follows the directory's own
 * order.
 */
#include "releasescan.h"

#include "namerules.h"
#include "places.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <algorithm>

ReleaseScan scanRelease(const QString &releaseDir, const QString &filesUrl, bool packagesAtTop)
{
    ReleaseScan scan;
    // Ends in exactly one "/", so cutting its length off a path leaves the relative name: "/rel/"
    // turns "/rel/bin/a.dll" into "bin/a.dll".
    QString prefix = QFileInfo(releaseDir).absoluteFilePath();
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');

    // Hidden and System make dot files, broken links and special files show up to be judged
    // instead of going missing unnoticed. Linked directories are not entered.
    QDirIterator it(prefix, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QHash<QString, QString> byFoldedName;
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = path.mid(prefix.size());
        // Must come before isDir() and isFile(), which answer for the link's target.
        if (info.isSymLink()) {
            scan.refusals << relative +
                                 QLatin1String(": is a symbolic link; publish the file itself");
            continue;
        }
        if (info.isDir())
            continue;
        if (!info.isFile()) {
            scan.refusals << relative + QLatin1String(": is not a regular file");
            continue;
        }
        // A name the file system holds in bytes that are not UTF-8 comes back
        // altered and no longer names the file.
        if (!QFileInfo::exists(path)) {
            scan.refusals << relative + QLatin1String(": has a name that is not valid UTF-8");
            continue;
        }
        if (!info.isReadable()) {
            scan.refusals << relative + QLatin1String(": cannot be read");
            continue;
        }

        // Windows installs "a.dll" and "A.dll" to the same file.
        const QString folded = relative.toCaseFolded();
        if (byFoldedName.contains(folded)) {
            scan.refusals << relative + QLatin1String(": differs from ") +
                                 byFoldedName.value(folded) + QLatin1String(" only in letter case");
            continue;
        }
        // Recorded before the checks below, so a skipped or refused name still clashes with a
        // later spelling of it.
        byFoldedName.insert(folded, relative);

        // Compares the whole relative path: the same name in a subfolder goes on to the name
        // rules.
        if (relative == places::updaterExeName) {
            scan.updaterPath = path;
            scan.skipped << relative;
            continue;
        }
        if (relative == places::installToolExeName) {
            scan.skipped << relative;
            continue;
        }
        const QString why = namerules::refusal(relative, filesUrl, packagesAtTop);
        if (!why.isEmpty()) {
            scan.refusals << relative + QLatin1String(": ") + why;
            continue;
        }
        scan.files.append({relative, path, info.size()});
    }
    std::sort(scan.files.begin(), scan.files.end(), [](const ReleaseFile &a, const ReleaseFile &b) {
        return a.relativePath < b.relativePath;
    });
    scan.refusals.sort();
    scan.skipped.sort();
    return scan;
}
