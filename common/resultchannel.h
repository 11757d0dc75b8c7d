#pragma once

#include "ipcowner.h"
#include "waits.h"

#include <QByteArray>
#include <QString>

// The install tool's one report to the waiting updater: a short text in the
// shared-memory segment "TovrinUpShareKey", held for a few seconds
// (waits::Durations::resultHoldMs).
namespace resultchannel {

inline const QString key = QStringLiteral("TovrinUpShareKey");

// The channel of the wallet in `walletDir` (its canonical path, as the tool
// knows its own directory) for the account of `place`: the wallet's key
// beside the account's id, so that two wallets, or two runs on one machine,
// never read each other's reports.
platform::IpcPlace walletPlace(const QString &walletDir,
                               platform::IpcPlace place = platform::ipcPlace());
// The writer gives up when the lock stays taken this long; a poll counts a
// lock it cannot take at once as "nothing yet".
constexpr int writerLockWaitMilliseconds = 2000;
constexpr int readerLockWaitMilliseconds = 200;

// QDataStream form of a text: big-endian byte length, then UTF-16BE.
QByteArray encode(const QString &text);
// The first text in `bytes`; empty when there is none or it does not decode.
QString decode(const QByteArray &bytes);

// Install tool: creates the segment, fills it, holds it for `holdMs`, removes
// it. False, at once or after the writer's lock bound, when the segment cannot
// be created (some process holds one with the key, or something in the
// channel's place is not the user's) or its lock stays taken. A segment
// abandoned by a killed writer is removed first.
bool writeInstallResult(const QString &text, int holdMs = waits::current().resultHoldMs,
                        const platform::IpcPlace &place = platform::ipcPlace());

// Updater: the text in the segment now, or empty when there is none, when it
// was made before `notBefore` (seconds since the epoch; 0: any time), when
// root or the place's account did not make it or another account may write
// it, or when its lock is taken. Never creates anything, never blocks longer
// than the reader's lock bound. `taken` (when given) tells that something in
// the place belongs to another account: the channel was taken from the user.
QString readInstallResult(qint64 notBefore = 0,
                          const platform::IpcPlace &place = platform::ipcPlace(),
                          bool *taken = nullptr);

} // namespace resultchannel
