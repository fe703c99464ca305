// Whether a text is valid UTF-8, checked before the JSON syntax, which
// reads bytes and leaves the characters to the decoding of its strings.

#include "catalogue/json_reader.h"

#include <cstring>

namespace {

using Byte = unsigned char;

} // namespace

qsizetype invalid_utf8_offset(QByteArrayView bytes)
{
    const auto *data = reinterpret_cast<const Byte *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        // Plain ASCII eight bytes at a time.
        if (i + 8 <= size) {
            quint64 word;
            std::memcpy(&word, data + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const Byte lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        Byte low = 0x80;
        Byte high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0)
                low = 0xA0; // overlong
            else if (lead == 0xED)
                high = 0x9F; // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0)
                low = 0x90; // overlong
            else if (lead == 0xF4)
                high = 0x8F; // above U+10FFFF
        } else {
            return i;
        }
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= size)
                return i;
            const Byte b = data[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
                return i;
        }
        i += extra + 1;
    }
    return -1;
}
