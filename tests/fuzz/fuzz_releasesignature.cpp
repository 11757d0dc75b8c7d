// libFuzzer target: the signature check and the key-list parser over
// whatever bytes arrive as a ".sig" file, a document and a key list.
// Input: key text, NUL, signature file, NUL, document. A known key is always
// in the list, so the input also reaches the verification itself; a
// signature it accepts must really be valid, which the target checks by
// flipping a document byte.
#include "releasesignature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace releasesignature;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int first = bytes.indexOf('\0');
    const int second = first < 0 ? -1 : bytes.indexOf('\0', first + 1);
    const QByteArray keyText = first < 0 ? bytes : bytes.left(first);
    const QByteArray signature =
        first < 0 ? QByteArray() : bytes.mid(first + 1, second - first - 1);
    const QByteArray document = second < 0 ? QByteArray() : bytes.mid(second + 1);

    bool ok = false;
    PublicKeys keys = parsePublicKeys(QString::fromUtf8(keyText), &ok);
    if (!ok && !keys.isEmpty())
        __builtin_trap();
    for (const QByteArray &key : keys) {
        if (key.size() != publicKeyBytes)
            __builtin_trap();
    }
    // RFC 8032 test 2 public key.
    keys.append(
        QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    if (isSignedBy(document, signature, keys) && !document.isEmpty()) {
        QByteArray changed = document;
        changed[0] = char(changed[0] ^ 1);
        if (isSignedBy(changed, signature, keys))
            __builtin_trap();
    }
    return 0;
}
