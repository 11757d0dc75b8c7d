#pragma once

#include <QByteArray>
#include <QString>

// The install tool's one report to the waiting updater: a short text in the
// shared-memory segment "TovrinUpShareKey", held for a few seconds.
namespace resultchannel {

inline const QString key = QStringLiteral("TovrinUpShareKey");
constexpr int holdMilliseconds = 7000;

// QDataStream form of a text: big-endian byte length, then UTF-16BE.
QByteArray encode(const QString &text);
// The first text in `bytes`; empty when there is none or it does not decode.
QString decode(const QByteArray &bytes);

// Install tool: creates the segment, fills it, holds it for `holdMs`, releases
// it. False when the segment cannot be created (some process holds one with
// the key) or, when elevated for another user, cannot be handed to that user.
// A segment abandoned by a killed writer is cleared first.
bool writeInstallResult(const QString &text, int holdMs = holdMilliseconds);

// Updater: the text in the segment now, or empty when there is none. Only
// attaches, never creates the segment.
QString readInstallResult();

} // namespace resultchannel
