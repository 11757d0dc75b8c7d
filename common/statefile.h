#pragma once

#include <QByteArray>
#include <QString>

// The state file "version.ini" in the wallet directory. Every call opens the
// file afresh and closes it again, so each write is on disk when it returns
// and no handle is held between calls. Failures are not reported: a file that
// cannot be read gives the defaults, a failed write leaves the file as it was.
class StateFile
{
public:
    explicit StateFile(QString path);

    QString version() const; // "0" when absent
    void setVersion(const QString &version);

    bool downloadFlag() const; // false when absent
    void setDownloadFlag(bool value);

    bool updateFlag() const; // false when absent
    void setUpdateFlag(bool value);

private:
    QString path_;
};

// The same file as bytes, for the install tool: it reads and replaces the
// file through the open wallet directory, never by path. What these read
// and write is what the class above reads and writes.
namespace statefile {

struct Recorded
{
    QString version = QStringLiteral("0");
    bool download = false;
    bool update = false;
};

Recorded parse(const QByteArray &bytes);

// `bytes` with "version" = `version`, "update" = false and "download" =
// false, every other line kept. False when `version` is not a plain value
// (letters, digits, ".", "_", "-"), which the file would have to escape.
bool recordInstalled(const QByteArray &bytes, const QString &version, QByteArray &result);

} // namespace statefile
