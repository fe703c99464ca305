// The CRC32s a RAR set records over its packed bytes, put together from the
// reads that fed them and finished from the volume where the reader sought
// past some of them.

#include "install/packed_crc.h"

#include "base/error.h"
#include "install/unpack_faults.h"
#include "install/volume_stream.h"

#include <QFile>
#include <QStringBuilder>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

namespace unpack {

namespace {

// The bytes of a stretch that no read passed over in order (the reader
// sought past them), read once more straight from the volume.
void finish_range(const SetReader &reader, RangeState &state, const QString &entry)
{
    const QString &path = reader.set->volumes.at(state.range->volume);
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> buffer(read_chunk);
    while (fd.get() >= 0 && state.fed < state.range->length) {
        const std::size_t want =
            std::size_t(std::min<std::uint64_t>(buffer.size(), state.range->length - state.fed));
        const ssize_t count = ::pread(fd.get(), buffer.data(), want, off_t(state.range->offset + state.fed));
        if (count <= 0)
            break;
        state.crc =
            crc32_update(state.crc, reinterpret_cast<const char *>(buffer.data()), std::size_t(count));
        state.fed += std::uint64_t(count);
    }
    if (state.fed < state.range->length)
        throw Error(damaged(entry, file_name_of(path) % u" ends early"));
}

} // namespace

// Each recorded CRC32 of the entry's stretches, and for a stored entry its
// whole CRC32 put together from them.
void check_ranges(SetReader &reader, qsizetype entry_index, const QString &entry)
{
    const ExpectedEntry &expected = reader.set->entries.at(entry_index);
    std::uint32_t whole = 0;
    for (RangeState &state : reader.entry_ranges[std::size_t(entry_index)]) {
        if (state.fed < state.range->length)
            finish_range(reader, state, entry);
        if (state.range->crc32 && *state.range->crc32 != state.crc) {
            throw Error(
                damaged(entry, u"its part in " % file_name_of(reader.set->volumes.at(state.range->volume)) %
                                   u" fails its CRC32 check"));
        }
        whole = std::uint32_t(crc32_combine(whole, state.crc, z_off_t(state.range->length)));
    }
    if (expected.stored && expected.crc32 && *expected.crc32 != whole)
        throw Error(damaged(entry, QStringLiteral("it fails its CRC32 check")));
}

} // namespace unpack
