// The window over a volume and the fields of its headers, read without
// trusting the lengths they record.

#include "install/header_fields.h"

#include "install/archive_set.h"

#include <algorithm>

namespace set_check {

namespace {

constexpr qint64 window_size = 64 * 1024;

} // namespace

std::optional<QByteArrayView> VolumeReader::read(std::uint64_t offset, std::uint64_t length)
{
    // Subtracting from the size avoids the sum offset + length, which could wrap round for a huge
    // recorded length and seem to fit.
    if (offset > size() || length > size() - offset)
        return std::nullopt;
    if (offset < window_start || offset + length > window_start + std::uint64_t(window.size())) {
        // A request longer than the window enlarges it; a shorter one reads ahead, so that the
        // headers that follow are served from memory.
        const qint64 wanted = std::max<qint64>(qint64(length), window_size);
        if (!file.seek(qint64(offset)))
            return std::nullopt;
        window = file.read(std::min<qint64>(wanted, qint64(size() - offset)));
        window_start = offset;
        // The file can give less than its size promised, and slicing past the bytes received would
        // be invalid.
        if (std::uint64_t(window.size()) < length)
            return std::nullopt;
    }
    return QByteArrayView(window).sliced(qsizetype(offset - window_start), qsizetype(length));
}

std::optional<std::uint64_t> FieldReader::fixed(int width)
{
    if (left() < width)
        return std::nullopt;
    std::uint64_t value = 0;
    // The bytes 34 12 read with width 2 give 0x1234. Width may be at most 8, the bytes a 64-bit
    // value holds.
    for (int i = 0; i < width; ++i)
        value |= std::uint64_t(quint8(bytes[position + i])) << (8 * i);
    position += width;
    return value;
}

std::optional<std::uint64_t> FieldReader::vint()
{
    // The bytes 96 01 give 0x16 + (1 << 7) = 150. Unlike the other reads, a failed one leaves
    // position moved.
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at_end())
            return std::nullopt;
        const quint8 byte = quint8(bytes[position++]);
        const std::uint64_t bits = byte & 0x7f;
        // Nine bytes fill 63 bits, so the tenth has room for a single one.
        if (shift == 63 && bits > 1)
            return std::nullopt;
        value |= bits << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
    return std::nullopt;
}

std::optional<QByteArrayView> FieldReader::take(std::uint64_t length)
{
    // Compared unsigned before the cast, so a huge length cannot turn negative and pass.
    if (length > std::uint64_t(left()))
        return std::nullopt;
    const QByteArrayView piece = bytes.sliced(position, qsizetype(length));
    position += qsizetype(length);
    return piece;
}

std::uint32_t crc_of(QByteArrayView bytes)
{
    return crc32_update(0, bytes.data(), std::size_t(bytes.size()));
}

} // namespace set_check
