/*
 * Builds the shared paths by joining text; nothing here creates or checks a directory.
 */
#include "places.h"

#include "useraccount.h"

#include <QCryptographicHash>

namespace places {
namespace {

const QString roaming = QStringLiteral("/AppData/Roaming/");

} // namespace

QString homePath()
{
    return platform::userHomePath();
}

QString stagingDir()
{
    return homePath() + roaming + QStringLiteral("ZEVUpdate");
}

QString rolloutNumberPath()
{
    return homePath() + roaming + QStringLiteral("ZEVUpdate.rollout");
}

QString toolPlaceName(const QString &walletDir)
{
    // The path is hashed as spelled, so another letter case or a trailing slash gives another
    // name. 32 hex digits are the first 16 bytes of the digest.
    return QString::fromLatin1(
        QCryptographicHash::hash(walletDir.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
}

QString stateFilePath(const QString &walletDir)
{
    return walletDir + QLatin1Char('/') + stateFileName;
}

} // namespace places
