/*
 * Creates signing key pairs as text files and loads the secret half back. Both files are written
 * through one helper that only creates, never replaces, and removes what it could not finish.
 * Reading undoes the writing: trim the line end, decode strictly, then accept the bytes only if a
 * public key can be derived from them.
 */
#include "signingkey.h"

#include "releasesignature.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signingkey {

namespace {

// Ample: 64 key bytes make 88 base64 characters, 89 with the line end.
constexpr qint64 maxKeyFileBytes = 1024;

// Created with O_EXCL and its final mode in one step: the secret is never
// readable by others, not even for a moment, and no earlier key (or a link
// planted in its place) is written through.
QString writeNewFile(const QString &path, const QByteArray &bytes, int mode)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0)
        return QStringLiteral("cannot create %1: %2")
            .arg(path, QString::fromLocal8Bit(strerror(errno)));
    qint64 written = 0;
    // write() may take fewer bytes than offered, so the loop goes on from where it stopped. An
    // error leaves `written` short, which the check after close() notices.
    while (written < bytes.size()) {
        const auto got = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (got <= 0)
            break;
        written += got;
    }
    // A delayed write error may surface only at close(), so its result counts as well. Either
    // failure removes the file, leaving no partial key behind.
    const bool closed = ::close(fd) == 0;
    if (written != bytes.size() || !closed) {
        ::unlink(native.constData());
        return QStringLiteral("cannot write %1").arg(path);
    }
    return QString();
}

} // namespace

int keygen(const QString &secretKeyPath, QTextStream &out, QTextStream &err)
{
    const QString publicKeyPath = secretKeyPath + QStringLiteral(".pub");
    // Both names are checked before a key is made. exists() follows links and is false for a
    // dangling one, hence the separate link test.
    for (const QString &path : {secretKeyPath, publicKeyPath}) {
        if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
            err << QStringLiteral("zev-publish: %1 exists; a key is never overwritten").arg(path)
                << Qt::endl;
            return 1;
        }
    }
    QByteArray publicKey;
    QByteArray secretKey;
    if (!releasesignature::generateKeyPair(publicKey, secretKey)) {
        err << QStringLiteral("zev-publish: cannot make a key pair") << Qt::endl;
        return 1;
    }
    const QByteArray publicText = publicKey.toBase64();
    QString problem = writeNewFile(secretKeyPath, secretKey.toBase64() + '\n', 0600);
    // If the public file fails, the new secret file goes too; left behind, it would make the next
    // keygen to this path refuse.
    if (problem.isEmpty()) {
        problem = writeNewFile(publicKeyPath, publicText + '\n', 0644);
        if (!problem.isEmpty())
            QFile::remove(secretKeyPath);
    }
    // Ahead of the error check, so that both exits pass through it.
    secretKey.fill('\0');
    if (!problem.isEmpty()) {
        err << QStringLiteral("zev-publish: ") << problem << Qt::endl;
        return 1;
    }
    out << QStringLiteral("Secret key: %1 (keep it offline; whoever has it can sign releases)\n"
                          "Public key: %2 (also in %3)\n"
                          "Build the updater and install tool with:\n"
                          "  -DZEV_UPDATE_PUBLIC_KEYS=%4\n")
               .arg(secretKeyPath, QString::fromLatin1(publicText), publicKeyPath,
                    QString::fromLatin1(publicText))
        << Qt::flush;
    return 0;
}

QString readSecretKey(const QString &path, QByteArray &secretKey)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the signing key %1: %2").arg(path, file.errorString());
    // One byte over the limit is enough to tell a file of 1024 bytes from a longer one without
    // reading all of it.
    QByteArray text = file.read(maxKeyFileBytes + 1);
    if (text.size() > maxKeyFileBytes)
        return QStringLiteral("%1 is not a signing key made by zev-publish keygen").arg(path);
    // The strict decoding below would reject the line end that keygen writes.
    text = text.trimmed();
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    QByteArray key = decoded ? decoded.decoded : QByteArray();
    text.fill('\0');
    if (releasesignature::publicKeyOf(key).isEmpty()) {
        key.fill('\0');
        return QStringLiteral("%1 is not a signing key made by zev-publish keygen (a .pub file "
                              "holds the public half, which cannot sign)")
            .arg(path);
    }
    // Set only here: after a refusal the caller's `secretKey` is unchanged.
    secretKey = key;
    return QString();
}

} // namespace signingkey
