#pragma once

#include <QString>

// Where the updater and the install tool find what they share. Each program
// derives these on its own; only the wallet directory crosses a command line.
namespace places {

inline const QString updaterExeName = QStringLiteral("ZEVUpdate.exe");
inline const QString installToolExeName = QStringLiteral("ZEVUpTool.exe");
inline const QString walletExeName = QStringLiteral("ZEVCOINWallet.exe");
inline const QString stateFileName = QStringLiteral("version.ini");
inline const QString updateListFileName = QStringLiteral("update_file_index.json");
// The server documents, kept under the same names in the staging directory.
inline const QString manifestName = QStringLiteral("config.json");
inline const QString fileIndexName = QStringLiteral("file_index.json");

// The install tool travels inside the updater as the resource of this id,
// type "EXE" (resources/zevupdate.rc.in names the same number).
constexpr quint16 installToolResourceId = 104;

// The home directory of the user the program works for.
QString homePath();

QString stagingDir(); // home + "/AppData/Roaming/ZEVUpdate"
// The number that places this user's wallet in a release's rollout: beside
// the staging directory, which an install removes, in the user's own state.
QString rolloutNumberPath(); // home + "/AppData/Roaming/ZEVUpdate.rollout"

// The install tool's own folder for one wallet directory, below the place
// that only the elevated side can write: its backups and journal. The name
// is derived from the wallet directory's path, so two wallets never share one.
QString toolPlaceName(const QString &walletDir);
// The diagnostics of the tool's last privileged run, in that place.
inline const QString toolLogName = QStringLiteral("tool.log");
QString stateFilePath(const QString &walletDir);

} // namespace places
