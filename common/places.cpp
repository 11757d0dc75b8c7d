#include "places.h"

#include "useraccount.h"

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

QString backupDir()
{
    return homePath() + roaming + QStringLiteral("ZEVTemp");
}

QString stateFilePath(const QString &walletDir)
{
    return walletDir + QLatin1Char('/') + stateFileName;
}

} // namespace places
