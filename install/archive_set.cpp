#include "install/archive_set.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

std::uint32_t crc32_update(std::uint32_t crc, const char *data, std::size_t size)
{
    // zlib takes at most UINT_MAX bytes at a call.
    while (size > 0) {
        const auto step = static_cast<unsigned>(std::min<std::size_t>(size, UINT_MAX));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef *>(data), step));
        data += step;
        size -= step;
    }
    return crc;
}
