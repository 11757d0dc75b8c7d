#pragma once

#include "updatefileentry.h"

#include <QByteArray>
#include <QString>

// The update list file "update_file_index.json": what the updater staged and
// the install tool installs.
struct UpdateList
{
    QString version; // release number; also the staging subdirectory's name
    UpdateFileList files;
};

// The indented JSON text of the list, as the updater writes it.
QByteArray encodeUpdateList(const UpdateList &list);

// Parses list bytes. False on malformed JSON; members of the wrong type read
// as empty. Path rules are not applied here.
bool decodeUpdateList(const QByteArray &bytes, UpdateList &list);

// Whether every file name is a safe relative path and the version a safe
// path component.
bool hasSafePaths(const UpdateList &list);
