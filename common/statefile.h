#pragma once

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

    // "version", then "update" = false, then "download" = false.
    void recordInstalled(const QString &version);

private:
    QString path_;
};
