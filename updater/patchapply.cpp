#include "patchapply.h"

#include "deltaapply.h"
#include "filedigest.h"
#include "filespace.h"

#include <QCryptographicHash>
#include <QFile>

// For ZSTD_d_stableOutBuffer: decoding straight into the mapped result, which
// then serves as the window, instead of into a window buffer of the file's
// size. The library checks that the buffer stays the same between calls.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>

namespace patchapply {

namespace {

constexpr qint64 pieceSize = filedigest::readSize;
// Output is digested in pieces of at most this much as it is decoded.
constexpr qint64 digestPieceSize = 1024 * 1024;
// After this much output the mapped pages touched so far are let go: the
// reference's, and the result's below what the decoder just wrote. The
// decoder still reaches back into both; they come back from the file cache.
constexpr qint64 releaseInterval = 1024 * 1024;
// The patch is given to the decoder in slices this small: it decodes all the
// blocks its input completes in one call, which for a patch of a few changes
// is a hundred times the input, all of it touched before the next release.
constexpr qint64 decodeSliceSize = 4 * 1024;

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

Applied failed(const QString &why)
{
    Applied applied;
    applied.failure = why;
    return applied;
}

// Size and SHA-256 as listed, so that nothing but the publisher's bytes
// reaches the decoder when the listing is signed.
QString listingRefusal(QFile &patch, const filepatches::FilePatch &listed)
{
    if (patch.size() != listed.size)
        return QStringLiteral("patch is %1 bytes, listed %2").arg(patch.size()).arg(listed.size);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray piece(int(pieceSize), Qt::Uninitialized);
    qint64 read = 0;
    while (read < listed.size) {
        const qint64 got = patch.read(piece.data(), pieceSize);
        if (got <= 0)
            return QStringLiteral("cannot read the patch");
        sha256.addData(piece.constData(), int(got));
        read += got;
    }
    if (QString::fromLatin1(sha256.result().toHex()) != listed.sha256)
        return QStringLiteral("patch SHA-256 differs from its listing");
    return patch.seek(0) ? QString() : QStringLiteral("cannot read the patch");
}

class Application
{
public:
    Application(const QString &referencePath, QFile &patch, const QString &targetPath,
                bool wantSha256)
        : reference(referencePath), patch(patch), target(targetPath),
          sha256(QCryptographicHash::Sha256), wantSha256(wantSha256)
    {
    }

    Applied run();

private:
    QString open();
    QString decode();
    void digestUpTo(size_t end);
    void releasePages(size_t end);

    QFile reference;
    QFile &patch;
    QFile target;
    QCryptographicHash md5{QCryptographicHash::Md5};
    QCryptographicHash sha256;
    const bool wantSha256;
    const uchar *referenceBytes = nullptr;
    uchar *resultBytes = nullptr;
    qint64 resultSize = 0;
    size_t digested = 0;
    size_t released = 0;
};

QString Application::open()
{
    char header[ZSTD_FRAMEHEADERSIZE_MAX] = {};
    const qint64 got = patch.peek(header, sizeof header);
    const unsigned long long stated =
        ZSTD_getFrameContentSize(header, size_t(std::max<qint64>(got, 0)));
    if (stated == ZSTD_CONTENTSIZE_ERROR)
        return QStringLiteral("patch is not a zstd frame");
    // Without a stated size there is nothing to bound the result by.
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated > quint64(9007199254740992ULL))
        return QStringLiteral("patch frame does not state a usable result size");
    resultSize = qint64(stated);

    if (!reference.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open the installed file");
    if (reference.size() > 0) {
        referenceBytes = reference.map(0, reference.size());
        if (!referenceBytes)
            return QStringLiteral("cannot map the installed file");
    }

    // A fresh file, so no earlier staged copy is taken for the result.
    QFile::remove(target.fileName());
    if (!target.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return QStringLiteral("cannot create ") + target.fileName();
    if (!platform::allocateFile(target.fileName(), resultSize))
        return QStringLiteral("no room for %1 bytes at %2").arg(resultSize).arg(target.fileName());
    if (resultSize > 0) {
        resultBytes = target.map(0, resultSize);
        if (!resultBytes)
            return QStringLiteral("cannot map ") + target.fileName();
    }
    return QString();
}

void Application::digestUpTo(size_t end)
{
    while (digested < end) {
        const size_t length = std::min(end - digested, size_t(digestPieceSize));
        const char *piece = reinterpret_cast<const char *>(resultBytes + digested);
        md5.addData(piece, int(length));
        if (wantSha256)
            sha256.addData(piece, int(length));
        digested += length;
    }
}

void Application::releasePages(size_t end)
{
    if (end - released < size_t(releaseInterval))
        return;
    platform::releaseMappedPages(referenceBytes, reference.size());
    // Whole pages only: the one being written stays.
    const size_t pageMask = 4096 - 1;
    platform::releaseMappedPages(resultBytes, qint64(end & ~pageMask));
    released = end;
}

QString Application::decode()
{
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context)
        return QStringLiteral("out of memory for the patch decoder");
    ZSTD_DCtx *dctx = context.get();
    const int windowLog = filepatches::windowLog(reference.size(), resultSize);
    size_t result = ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLog);
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(result) && referenceBytes)
        result = ZSTD_DCtx_refPrefix(dctx, referenceBytes, size_t(reference.size()));
    if (ZSTD_isError(result))
        return QStringLiteral("cannot set up the patch decoder: ") +
               QLatin1String(ZSTD_getErrorName(result));

    // An empty result has no mapping; the decoder still needs a valid pointer.
    char none = 0;
    ZSTD_outBuffer out{resultBytes ? static_cast<void *>(resultBytes) : &none, size_t(resultSize),
                       0};
    QByteArray piece(int(decodeSliceSize), Qt::Uninitialized);
    size_t left = 1;
    while (left != 0) {
        const qint64 got = patch.read(piece.data(), decodeSliceSize);
        if (got < 0)
            return QStringLiteral("cannot read the patch");
        if (got == 0)
            return QStringLiteral("patch ends inside its frame");
        ZSTD_inBuffer in{piece.constData(), size_t(got), 0};
        while (in.pos < in.size && left != 0) {
            left = ZSTD_decompressStream(dctx, &out, &in);
            // Corrupt data, a checksum that differs, a frame that would
            // write past its stated size or reach beyond its window.
            if (ZSTD_isError(left))
                return QStringLiteral("patch does not decode: ") +
                       QLatin1String(ZSTD_getErrorName(left));
            digestUpTo(out.pos);
            releasePages(out.pos);
        }
        // One frame per patch: anything after it is not ours.
        if (left == 0 && (in.pos < in.size || !patch.atEnd()))
            return QStringLiteral("patch has bytes after its frame");
    }
    if (qint64(out.pos) != resultSize)
        return QStringLiteral("patch frame ended short of its stated size");
    return QString();
}

Applied Application::run()
{
    QString why = open();
    if (why.isEmpty())
        why = decode();
    if (resultBytes)
        target.unmap(resultBytes);
    if (referenceBytes)
        reference.unmap(const_cast<uchar *>(referenceBytes));
    if (why.isEmpty() && !target.flush())
        why = QStringLiteral("cannot write ") + target.fileName();
    target.close();
    if (!why.isEmpty()) {
        target.remove();
        return failed(why);
    }
    Applied applied;
    applied.md5 = QString::fromLatin1(md5.result().toHex());
    if (wantSha256)
        applied.sha256 = QString::fromLatin1(sha256.result().toHex());
    applied.size = resultSize;
    return applied;
}

} // namespace

Applied apply(const QString &referencePath, const QString &patchPath,
              const filepatches::FilePatch &listed, const QString &targetPath, bool wantSha256)
{
    // Decoded from the same opening that was checked.
    QFile patch(patchPath);
    const QString why = patch.open(QIODevice::ReadOnly) ? listingRefusal(patch, listed)
                                                        : QStringLiteral("cannot open the patch");
    if (!why.isEmpty()) {
        QFile::remove(targetPath);
        return failed(why);
    }
    if (listed.format == filepatches::Format::Delta)
        return applyDelta(referencePath, patch, targetPath, wantSha256);
    return Application(referencePath, patch, targetPath, wantSha256).run();
}

} // namespace patchapply
