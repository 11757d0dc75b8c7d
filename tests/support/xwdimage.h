#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>

namespace testsupport {

// A screenshot of the whole screen as `xwd` writes it: a big-endian header,
// the window name, the colour map, then the pixels (24 or 32 bits, TrueColor
// or DirectColor with 8-bit masks, as Xvfb's default screen has).
QImage decodeXwd(const QByteArray &dump);

// How many pixels of `rect` satisfy `test`.
template <typename Test> int countPixels(const QImage &image, const QRect &rect, Test test)
{
    int count = 0;
    const QRect inside = rect & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += test(image.pixel(x, y)) ? 1 : 0;
    return count;
}

} // namespace testsupport
