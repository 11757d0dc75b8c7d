/*
 * Turns the bytes of an xwd dump into an RGB32 image. The header words are read and checked first,
 * then each pixel is assembled in the dump's own byte order and split by the header's colour
 * masks. Whatever the checks reject gives a null image.
 */
#include "xwdimage.h"

#include <QtEndian>

QImage testsupport::decodeXwd(const QByteArray &dump)
{
    if (dump.size() < 100)
        return {};
    quint32 h[25];
    for (int i = 0; i < 25; ++i)
        h[i] = qFromBigEndian<quint32>(dump.constData() + 4 * i);
    const quint32 headerSize = h[0], format = h[2], width = h[4], height = h[5], byteOrder = h[7],
                  bitsPerPixel = h[11], bytesPerLine = h[12], visualClass = h[13], redMask = h[14],
                  greenMask = h[15], blueMask = h[16], colours = h[19];
    // Twelve bytes per colour map entry: a header of 100 bytes and 256 entries put the pixels at
    // 100 + 3072 = 3172. The sum is 64-bit so that large header values cannot wrap.
    const quint64 offset = quint64(headerSize) + quint64(colours) * 12;
    if (format != 2 || (bitsPerPixel != 24 && bitsPerPixel != 32) ||
        (visualClass != 4 && visualClass != 5) || width == 0 || width > 8192 || height > 8192 ||
        bytesPerLine < width * bitsPerPixel / 8 ||
        offset + quint64(bytesPerLine) * height > quint64(dump.size()))
        return {};
    auto shift = [](quint32 mask) { return mask ? qCountTrailingZeroBits(mask) : 0; };
    const int bytes = int(bitsPerPixel / 8);
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const auto *row =
            reinterpret_cast<const uchar *>(dump.constData() + offset + y * bytesPerLine);
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(int(y)));
        for (quint32 x = 0; x < width; ++x) {
            quint32 v = 0;
            for (int b = 0; b < bytes; ++b) {
                const quint32 byte = row[x * bytes + b];
                // Bytes 11 22 33 give 0x332211 when byteOrder is 0, else 0x112233.
                v |= byteOrder == 0 ? byte << (8 * b) : byte << (8 * (bytes - 1 - b));
            }
            out[x] =
                qRgb(int((v & redMask) >> shift(redMask)), int((v & greenMask) >> shift(greenMask)),
                     int((v & blueMask) >> shift(blueMask)));
        }
    }
    return image;
}
