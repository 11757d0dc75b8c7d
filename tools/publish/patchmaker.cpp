/*
 * Compresses the new file with the earlier one as zstd's reference prefix and writes the single
 * resulting frame as the patch. The earlier file is mapped whole; the new one goes through in
 * pieces, and what the compressor puts out is written, hashed and counted in the same step.
 * Parameters, pledged size and prefix must be set in the context before the first piece. On
 * failure a partial patch may stay at its path.
 */
#include "patchmaker.h"

#include "interrupt.h"
#include "filepatches.h"

#include <QCryptographicHash>
#include <QFile>

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace {

constexpr qint64 pieceSize = 1024 * 1024;
// Patches are made once, on the vendor's machine, and fetched by every user:
// the level is chosen for size, not speed.
constexpr int level = 19;

// Lets unique_ptr free the context on each of the early returns below.
struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// Within what the library accepts (less on a 32-bit build).
int windowLogFor(qint64 fromSize, qint64 toSize)
{
    // The window is asked for by file sizes, but a value outside the library's bounds would make
    // setting the parameter fail.
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return std::clamp(filepatches::windowLog(fromSize, toSize), bounds.lowerBound,
                      bounds.upperBound);
}

QString zstdFailure(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace

QString makePatch(const QString &fromPath, const QString &toPath, const QString &patchPath,
                  MadePatch &made)
{
    QFile from(fromPath);
    QFile to(toPath);
    if (!from.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(fromPath, from.errorString());
    if (!to.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(toPath, to.errorString());
    const qint64 fromSize = from.size();
    const qint64 toSize = to.size();
    // An empty earlier file is no reference at all; it cannot be mapped either.
    const uchar *reference = fromSize > 0 ? from.map(0, fromSize) : nullptr;
    if (fromSize > 0 && !reference)
        return QStringLiteral("cannot map %1: %2").arg(fromPath, from.errorString());

    QFile patch(patchPath);
    if (!patch.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());

    // zstd refers to the prefix without copying it, so the mapping must outlive the compression.
    // Declared after `from`, the context is destroyed before the file and its mapping.
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context)
        return QStringLiteral("out of memory for the patch of %1").arg(toPath);
    ZSTD_CCtx *cctx = context.get();
    for (const auto &[parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level},
          std::pair{ZSTD_c_windowLog, windowLogFor(fromSize, toSize)},
          std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_checksumFlag, 1},
          std::pair{ZSTD_c_contentSizeFlag, 1}}) {
        const size_t result = ZSTD_CCtx_setParameter(cctx, parameter, value);
        if (ZSTD_isError(result))
            return QStringLiteral("cannot set up the patch compressor: %1")
                .arg(zstdFailure(result));
    }
    // The pledged size lets the frame header carry the content size although the data comes in
    // pieces. If pledging fails, the prefix is skipped and the one check below reports the error.
    size_t result = ZSTD_CCtx_setPledgedSrcSize(cctx, quint64(toSize));
    if (!ZSTD_isError(result) && reference)
        result = ZSTD_CCtx_refPrefix(cctx, reference, size_t(fromSize));
    if (ZSTD_isError(result))
        return QStringLiteral("cannot set up the patch compressor: %1").arg(zstdFailure(result));

    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray input(int(pieceSize), Qt::Uninitialized);
    QByteArray output(int(ZSTD_CStreamOutSize()), Qt::Uninitialized);
    qint64 read = 0;
    made = {};
    for (;;) {
        if (platform::interruptRequested())
            return QStringLiteral("interrupted");
        // A file of 2.5 MiB is read as 1, 1 and 0.5 MiB, and the third read sets `last`. An empty
        // file sets it at once and still yields a complete frame. A file that shrank reads 0
        // bytes, which ends the frame short of the pledged size and makes zstd report an error.
        const qint64 got = to.read(input.data(), std::min(pieceSize, toSize - read));
        if (got < 0)
            return QStringLiteral("cannot read %1: %2").arg(toPath, to.errorString());
        read += got;
        const bool last = read >= toSize || got == 0;
        ZSTD_inBuffer in{input.constData(), size_t(got), 0};
        // One piece may need several rounds, as the output buffer can fill up first. Before the
        // last piece a round is enough once the input is consumed, and zstd may hold data back; at
        // the end it goes on until nothing is left to flush.
        for (;;) {
            ZSTD_outBuffer out{output.data(), size_t(output.size()), 0};
            const size_t left =
                ZSTD_compressStream2(cctx, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
            // A file that grew after its size was taken fails here (the pledged size).
            if (ZSTD_isError(left))
                return QStringLiteral("cannot make the patch of %1: %2")
                    .arg(toPath, zstdFailure(left));
            if (patch.write(output.constData(), qint64(out.pos)) != qint64(out.pos))
                return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());
            sha256.addData(output.constData(), int(out.pos));
            made.size += qint64(out.pos);
            if (last ? left == 0 : in.pos == in.size)
                break;
        }
        if (last)
            break;
    }
    // QFile buffers writes, so a full disk may not show before this flush.
    if (!patch.flush())
        return QStringLiteral("cannot write %1: %2").arg(patchPath, patch.errorString());
    made.sha256 = QString::fromLatin1(sha256.result().toHex());
    return QString();
}
