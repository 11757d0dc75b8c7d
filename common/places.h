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

// The home directory of the user the program works for.
QString homePath();

QString stagingDir(); // home + "/AppData/Roaming/ZEVUpdate"
QString backupDir();  // home + "/AppData/Roaming/ZEVTemp"
QString stateFilePath(const QString &walletDir);

} // namespace places
