#pragma once

#include <QByteArray>
#include <QString>

// Where one wallet installation stands in a release's rollout. Each keeps a
// random number of its own, made once in its user's state and never sent
// anywhere; the release number is mixed in, so the same wallets are not the
// first of every release.
namespace rollout {

// The installation's place for `release`, 0 to 99, evenly spread over
// installations. A share of P % is offered to places below P, so a wallet
// inside a share stays inside every larger one.
int placeOf(const QByteArray &installationNumber, quint32 release);
bool isOffered(int place, int share);

// The installation's number, kept at `path`: read when it is there and
// well formed, else made now (from the system's random source) and written
// whole. Empty only when none could be made; a number that could not be
// kept serves this run and `kept` is false.
QByteArray installationNumber(const QString &path, bool *kept = nullptr);

} // namespace rollout
