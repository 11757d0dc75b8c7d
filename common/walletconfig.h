#pragma once

#include <QByteArray>
#include <QString>

// What the updater and the install tool read of the wallet's configuration
// file, an INI file the wallet owns.
namespace walletconfig {

// The value of "channel" in the section "[update]", as QSettings writes it
// (a quoted value unquoted); empty when the file names none.
QString channelIn(const QByteArray &iniBytes);

} // namespace walletconfig
