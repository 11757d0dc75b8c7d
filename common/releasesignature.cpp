/*
 * Makes and checks detached Ed25519 signatures through libsodium, passing key texts and signature
 * files through one strict base64 decoder. For checking, parsePublicKeys turns a text into raw
 * keys, and isSignedBy tries them in turn against a signature file. For publishing, signatureFile
 * signs only after publicKeyOf has found the secret key consistent. Failure comes back as false or
 * an empty array.
 */
#include "releasesignature.h"

#include <QRegularExpression>

#include <sodium.h>

namespace releasesignature {

namespace {

// libsodium picks its implementations and seeds its generator once; a
// library that cannot start verifies nothing.
bool sodiumReady()
{
    // sodium_init() gives 0 on the first start and 1 when already started, so both count as ready;
    // the static keeps the answer for later calls.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// An empty result means refusal. That is unambiguous because the callers expect 32 or 64 bytes,
// never 0.
QByteArray strictBase64(const QByteArray &text, int expectedBytes)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != expectedBytes)
        return QByteArray();
    // Qt accepts some texts that do not round-trip (missing padding, stray
    // low bits); only the one canonical spelling of each value is taken.
    if (decoded.decoded.toBase64() != text)
        return QByteArray();
    return decoded.decoded;
}

} // namespace

PublicKeys parsePublicKeys(const QString &text, bool *ok)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    PublicKeys keys;
    if (ok)
        *ok = true;
    const QStringList parts = text.split(separators, Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        const QByteArray key = strictBase64(part.toLatin1(), publicKeyBytes);
        if (key.isEmpty()) {
            if (ok)
                *ok = false;
            return PublicKeys();
        }
        // A repeated key is kept once. A text without any key leaves `ok` true with an empty list,
        // which isSignedBy refuses.
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

bool isSignedBy(const QByteArray &document, const QByteArray &signatureFile, const PublicKeys &keys)
{
    if (keys.isEmpty() || signatureFile.size() > maxSignatureFileBytes || !sodiumReady())
        return false;
    QByteArray text = signatureFile;
    // The order matters: dropping "\n" first exposes the "\r" of a "\r\n" ending. A 90-byte file
    // with that ending shrinks to the 88 characters that 64 bytes take in base64.
    if (text.endsWith('\n'))
        text.chop(1);
    if (text.endsWith('\r'))
        text.chop(1);
    const QByteArray signature = strictBase64(text, signatureBytes);
    if (signature.isEmpty())
        return false;
    for (const QByteArray &key : keys) {
        // libsodium gets a bare pointer and reads 32 bytes from it, so a key of another length
        // must not reach the call.
        if (key.size() != publicKeyBytes)
            continue;
        if (crypto_sign_verify_detached(
                reinterpret_cast<const unsigned char *>(signature.constData()),
                reinterpret_cast<const unsigned char *>(document.constData()),
                static_cast<unsigned long long>(document.size()),
                reinterpret_cast<const unsigned char *>(key.constData())) == 0)
            return true;
    }
    return false;
}

bool generateKeyPair(QByteArray &publicKey, QByteArray &secretKey)
{
    if (!sodiumReady())
        return false;
    publicKey.resize(publicKeyBytes);
    secretKey.resize(secretKeyBytes);
    return crypto_sign_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                               reinterpret_cast<unsigned char *>(secretKey.data())) == 0;
}

QByteArray publicKeyOf(const QByteArray &secretKey)
{
    if (secretKey.size() != secretKeyBytes || !sodiumReady())
        return QByteArray();
    // The secret key carries its public half; it must be the one its seed makes.
    QByteArray seed(crypto_sign_SEEDBYTES, Qt::Uninitialized);
    QByteArray derived(publicKeyBytes, Qt::Uninitialized);
    QByteArray again(secretKeyBytes, Qt::Uninitialized);
    // Takes the seed out of the secret key and builds the pair again from it; a public half that
    // does not belong to the seed then shows up as a difference in the 64 bytes.
    if (crypto_sign_ed25519_sk_to_seed(
            reinterpret_cast<unsigned char *>(seed.data()),
            reinterpret_cast<const unsigned char *>(secretKey.constData())) != 0 ||
        crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(derived.data()),
                                 reinterpret_cast<unsigned char *>(again.data()),
                                 reinterpret_cast<const unsigned char *>(seed.constData())) != 0)
        return QByteArray();
    sodium_memzero(seed.data(), size_t(seed.size()));
    const bool consistent = again == secretKey;
    // `again` holds a full secret key, so it is wiped, but only after the comparison has used it.
    sodium_memzero(again.data(), size_t(again.size()));
    return consistent ? derived : QByteArray();
}

QByteArray signatureFile(const QByteArray &document, const QByteArray &secretKey)
{
    // This also checks the key's length and starts libsodium, both of which the signing call below
    // relies on.
    if (publicKeyOf(secretKey).isEmpty())
        return QByteArray();
    QByteArray signature(signatureBytes, Qt::Uninitialized);
    if (crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char *>(document.constData()),
                             static_cast<unsigned long long>(document.size()),
                             reinterpret_cast<const unsigned char *>(secretKey.constData())) != 0)
        return QByteArray();
    return signature.toBase64() + '\n';
}

} // namespace releasesignature
