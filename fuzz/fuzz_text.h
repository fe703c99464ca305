#pragma once

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Helpers shared by the fuzz targets.

// Text from fuzz bytes. Bytes led by 0x00 are read as raw UTF-16 (lone
// surrogates included, as a QString can hold them); anything else as UTF-8,
// whose decoder replaces malformed sequences.
inline QString fuzz_text(const std::uint8_t *data, std::size_t size)
{
    if (size > 0 && data[0] == 0) {
        const std::size_t units = (size - 1) / 2;
        QString text(qsizetype(units), Qt::Uninitialized);
        std::memcpy(text.data(), data + 1, units * 2);
        return text;
    }
    return QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Stops the run with a message when an invariant does not hold; libFuzzer
// keeps the input that got here.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition);           \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
