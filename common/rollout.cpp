/*
 * Gives an installation a fixed place from 0 to 99 in each release's rollout, by hashing a random
 * number of its own together with the release number. The places hold only as long as the number
 * does, so installationNumber makes a new one only when the file yields no well-formed text.
 */
#include "rollout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>

namespace rollout {
namespace {

constexpr int numberBytes = 16;

// Upper-case digits are refused: toHex writes lower case, and placeOf hashes the text, so another
// case would give another place.
bool isNumberText(const QByteArray &text)
{
    if (text.size() != numberBytes * 2)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

int placeOf(const QByteArray &installationNumber, quint32 release)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(installationNumber);
    // The separator keeps the two texts from running together: "a1" with 2 and "a" with 12 would
    // otherwise hash alike.
    hash.addData(":", 1);
    hash.addData(QByteArray::number(release));
    const QByteArray digest = hash.result();
    // 64 bits of the digest: the remainder's bias is below 1e-17.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | quint8(digest.at(i));
    return int(value % 100);
}

bool isOffered(int place, int share)
{
    return place < share;
}

QByteArray installationNumber(const QString &path, bool *kept)
{
    if (kept)
        *kept = false;
    QFile existing(path);
    if (existing.open(QIODevice::ReadOnly)) {
        // The two extra bytes leave room for a line end, "\n" or "\r\n".
        const QByteArray text = existing.read(numberBytes * 2 + 2).trimmed();
        if (isNumberText(text)) {
            if (kept)
                *kept = true;
            return text;
        }
    }
    QByteArray random(numberBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()),
                                          numberBytes / int(sizeof(quint32)));
    const QByteArray text = random.toHex();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // The file at the path is replaced only by commit, so a failed or short write leaves it as it
    // was.
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.write(text + '\n') == text.size() + 1 && file.commit();
    if (kept)
        *kept = written;
    return text;
}

} // namespace rollout
