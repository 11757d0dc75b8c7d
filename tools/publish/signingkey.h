#pragma once

#include <QByteArray>
#include <QString>

class QTextStream;

// The vendor's Ed25519 key files. The secret key file holds libsodium's 64
// secret-key bytes as base64 on one line, the ".pub" file the 32 public-key
// bytes the same way: the text the programs are built with.
namespace signingkey {

// "zev-publish keygen OUT": writes OUT (created new, mode 0600) and OUT.pub
// and prints the public key. Returns the exit status: 0 made, 1 refused or failed.
int keygen(const QString &secretKeyPath, QTextStream &out, QTextStream &err);

// Reads a secret key file. Returns an empty text and fills `secretKey`, or
// why the file cannot be used.
QString readSecretKey(const QString &path, QByteArray &secretKey);

} // namespace signingkey
