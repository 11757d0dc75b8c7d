#pragma once

#include "places.h"

#include <QString>

// What a wallet file may be called so that the updater fetches, classifies,
// unpacks and installs it as that file. Each check returns why a name is
// refused, or an empty text.
namespace namerules {

inline const QString manifestName = places::manifestName;
inline const QString fileIndexName = places::fileIndexName;

// "<base name>.<md5>.zip": the last path component of a package's URL.
QString packageName(const QString &baseName, const QString &md5);

bool isServerDocumentName(const QString &name);

// One path component that a Windows file system cannot hold as it stands.
QString windowsRefusal(const QString &component);

// A wallet file at `relativePath` ("/"-separated) whose package is fetched
// from `filesUrl` + `relativePath` + "." + md5 + ".zip". `packagesAtTop`:
// the packages share the top of the server tree with the server documents.
QString refusal(const QString &relativePath, const QString &filesUrl, bool packagesAtTop);

} // namespace namerules
