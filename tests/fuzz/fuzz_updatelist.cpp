// libFuzzer target: the update list reader and its path check; a list that
// was read must come back the same after writing and reading it again.
#include "updatelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    UpdateList list;
    if (!decodeUpdateList(bytes, list))
        return 0;
    hasSafePaths(list);

    UpdateList again;
    if (!decodeUpdateList(encodeUpdateList(list), again) || again.version != list.version ||
        again.files != list.files)
        __builtin_trap();
    return 0;
}
