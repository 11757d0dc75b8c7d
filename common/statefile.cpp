#include "statefile.h"

#include <QSettings>

namespace {

const QString versionKey = QStringLiteral("version");
const QString downloadKey = QStringLiteral("download");
const QString updateKey = QStringLiteral("update");

} // namespace

StateFile::StateFile(QString path) : path_(std::move(path)) {}

QString StateFile::version() const
{
    return QSettings(path_, QSettings::IniFormat).value(versionKey, QStringLiteral("0")).toString();
}

void StateFile::setVersion(const QString &version)
{
    QSettings(path_, QSettings::IniFormat).setValue(versionKey, version);
}

bool StateFile::downloadFlag() const
{
    return QSettings(path_, QSettings::IniFormat).value(downloadKey, false).toBool();
}

void StateFile::setDownloadFlag(bool value)
{
    QSettings(path_, QSettings::IniFormat).setValue(downloadKey, value);
}

bool StateFile::updateFlag() const
{
    return QSettings(path_, QSettings::IniFormat).value(updateKey, false).toBool();
}

void StateFile::setUpdateFlag(bool value)
{
    QSettings(path_, QSettings::IniFormat).setValue(updateKey, value);
}

void StateFile::recordInstalled(const QString &version)
{
    setVersion(version);
    setUpdateFlag(false);
    setDownloadFlag(false);
}
