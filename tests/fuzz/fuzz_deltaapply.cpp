// libFuzzer target: the delta patch applier over whatever bytes a patch
// holds, against a fixed installed file. Whatever it does, it ends with a
// reason or with a result of the size the patch states, never beyond it.
#include "deltapatch.h"
#include "patchapply.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// The same bytes as the seeds' reference (corpus/deltaapply/README).
QByteArray reference()
{
    QByteArray bytes(4096, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(((i * 167) ^ (i >> 3)) & 0xff);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir dir;
    static const QString installedPath = dir.path() + QStringLiteral("/installed");
    static const bool installed = writeFile(installedPath, reference());
    if (!dir.isValid() || !installed)
        __builtin_trap();
    const QByteArray patch(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QString patchPath = dir.path() + QStringLiteral("/patch.zvd");
    const QString targetPath = dir.path() + QStringLiteral("/staged");
    if (!writeFile(patchPath, patch))
        __builtin_trap();
    const filepatches::FilePatch listed{
        QString(32, QLatin1Char('0')), patch.size(),
        QString::fromLatin1(QCryptographicHash::hash(patch, QCryptographicHash::Sha256).toHex()),
        filepatches::Format::Delta};
    const patchapply::Applied applied =
        patchapply::apply(installedPath, patchPath, listed, targetPath, true);
    if (applied.failure.isEmpty()) {
        deltapatch::Header header;
        if (!deltapatch::decodeHeader(patch.left(deltapatch::headerSize), patch.size(), header)
                 .isEmpty() ||
            applied.size != header.resultSize || QFileInfo(targetPath).size() != header.resultSize)
            __builtin_trap();
    } else if (QFile::exists(targetPath)) {
        __builtin_trap();
    }
    QFile::remove(targetPath);
    return 0;
}
