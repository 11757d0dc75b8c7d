#pragma once

#include <QString>
#include <QVector>

// One file of a release.
struct UpdateFileEntry
{
    QString fileName; // relative to the wallet directory, "/"-separated
    QString version;  // FileVersion text of the new file; may be empty
    QString hash;     // MD5 of the new file's contents, 32 hex digits

    bool operator==(const UpdateFileEntry &other) const
    {
        return fileName == other.fileName && version == other.version && hash == other.hash;
    }
};

using UpdateFileList = QVector<UpdateFileEntry>;
