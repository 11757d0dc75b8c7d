#include "outputtree.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {

// From UTF-16 the path is converted the same way on every platform, whatever
// the locale says.
std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

} // namespace

OutputTree::OutputTree(const QString &outputDir)
    : output(QDir::cleanPath(QFileInfo(outputDir).absoluteFilePath()))
{
}

QString OutputTree::prepare()
{
    if (!QDir().mkpath(output))
        return QStringLiteral("cannot create %1").arg(output);
    const QFileInfo info(output);
    // Beside the tree, not in it, so the server never offers a half-built file.
    building = std::make_unique<QTemporaryDir>(info.absolutePath() + QLatin1String("/.") +
                                               info.fileName() + QLatin1String(".publish-XXXXXX"));
    if (!building->isValid())
        return QStringLiteral("cannot create a temporary directory beside %1: %2")
            .arg(output, building->errorString());
    return QString();
}

QString OutputTree::buildPath(const QString &relativePath) const
{
    return building->path() + QLatin1Char('/') + relativePath;
}

QString OutputTree::moveIntoPlace(const QStringList &relativePaths)
{
    for (const QString &relative : relativePaths) {
        const QString target = output + QLatin1Char('/') + relative;
        if (!QDir().mkpath(QFileInfo(target).absolutePath()))
            return QStringLiteral("cannot create the directory of %1").arg(target);
        std::error_code error;
        // Replaces an existing file in one step: a server reading it sees the old or the new one.
        std::filesystem::rename(nativePath(buildPath(relative)), nativePath(target), error);
        if (error)
            return QStringLiteral("cannot move %1 into place: %2")
                .arg(target, QString::fromLocal8Bit(error.message().c_str()));
    }
    return QString();
}
