#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// Ed25519 signatures over the exact bytes of a server document, made offline
// by the vendor and checked with public keys built into the programs.
// A signature file (".sig" beside the document) holds the 64-byte detached
// signature as base64 on one line; a public key is its 32 bytes as base64.
namespace releasesignature {

constexpr int publicKeyBytes = 32;
constexpr int secretKeyBytes = 64;
constexpr int signatureBytes = 64;

// Suffix of the signature file beside a document: "config.json.sig".
inline const QString signatureSuffix = QStringLiteral(".sig");

// A signature file is one short line; a longer body is not read.
constexpr qint64 maxSignatureFileBytes = 1024;

using PublicKeys = QVector<QByteArray>;

// Keys as the build names them: base64 texts separated by blanks, commas or
// semicolons. `ok` is false (and the result empty) when one of them is not a
// 32-byte key in base64.
PublicKeys parsePublicKeys(const QString &text, bool *ok = nullptr);

// Whether `signatureFile`, the bytes of a ".sig" file, is a valid signature
// of `document` by one of `keys`. Never true for an empty key list or a file
// that is not exactly one base64 signature (a trailing line end allowed).
bool isSignedBy(const QByteArray &document, const QByteArray &signatureFile,
                const PublicKeys &keys);

// The publisher's side. A secret key is libsodium's 64 bytes (seed and
// public key); its file holds them as base64 on one line.
bool generateKeyPair(QByteArray &publicKey, QByteArray &secretKey);
// The public half of a secret key; empty when `secretKey` is not a
// consistent Ed25519 secret key.
QByteArray publicKeyOf(const QByteArray &secretKey);
// The ".sig" file for `document` (base64 and a line end); empty on failure.
QByteArray signatureFile(const QByteArray &document, const QByteArray &secretKey);

} // namespace releasesignature
