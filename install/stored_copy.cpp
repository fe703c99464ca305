// Stored RAR entries copied from the volumes by hand: the archive reader
// would run every byte through zlib's CRC32 on top of the set's own checks,
// the largest cost of an install of stored volumes.

#include "install/stored_copy.h"

#include "base/error.h"
#include "install/entry_writer.h"
#include "install/unpack_faults.h"
#include "install/unpacker.h"
#include "install/volume_stream.h"

#include <QFile>
#include <QStringBuilder>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace unpack {

namespace {

// Keeps the descriptor of the volume used last, so neighbouring blocks and entries in one volume
// share a single open. The caller must not close what it gets, as the reader still holds it.
int volume_fd(SetReader &reader, qsizetype volume)
{
    if (reader.copy_volume != volume) {
        const QString &path = reader.set->volumes.at(volume);
        reader.copy_fd.reset(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        if (reader.copy_fd.get() < 0)
            throw Error(system_error(u"cannot open " % file_name_of(path), errno));
        // Recorded only after the open succeeded; set earlier, a failed open would pass for the
        // cached volume on the next call.
        reader.copy_volume = volume;
    }
    return reader.copy_fd.get();
}

} // namespace

bool can_copy_stored(const SetReader &reader, qsizetype entry_index, std::uint64_t size)
{
    const CheckedSet &set = *reader.set;
    if (set.kind != ArchiveKind::rar4 && set.kind != ArchiveKind::rar5)
        return false;
    const ExpectedEntry &entry = set.entries.at(entry_index);
    const auto &states = reader.entry_ranges[std::size_t(entry_index)];
    // A range state must exist for each recorded range, since copy_stored walks the states and
    // would otherwise leave a stretch out.
    if (!entry.stored || entry.size != size || states.size() != std::size_t(entry.ranges.size()))
        return false;
    std::uint64_t total = 0;
    for (const RangeState &state : states) {
        // copy_stored uses this number as an index into the volumes without testing it again.
        if (state.range->volume < 0 || state.range->volume >= set.volumes.size())
            return false;
        total += state.range->length;
    }
    // Stretches of 100 and 50 bytes pass for a size of 150 and fail for 151; the caller then takes
    // the bytes from the archive reader.
    return total == size;
}

std::uint64_t copy_stored(SetReader &reader, qsizetype entry_index, EntryWriter &writer, const QString &shown,
                          const std::function<void(std::uint64_t)> &on_block)
{
    std::uint64_t written = 0;
    for (const RangeState &state : reader.entry_ranges[std::size_t(entry_index)]) {
        const DataRange &range = *state.range;
        const int fd = volume_fd(reader, range.volume);
        // A read may return less than asked, so done moves by what arrived. With a 100-byte buffer
        // and a range of 150, full reads ask for 100 and then 50.
        for (std::uint64_t done = 0; done < range.length;) {
            if (reader.stop->load(std::memory_order_relaxed))
                throw UnpackStopped{};
            const std::size_t want =
                std::size_t(std::min<std::uint64_t>(reader.copy_buffer.size(), range.length - done));
            const ssize_t got = read_at(fd, reader.copy_buffer.data(), want, range.offset + done);
            if (got < 0)
                throw Error(system_error(u"cannot read " % shown, errno));
            // The volume ended inside the stretch. The short count goes back to write_file, which
            // compares it with the declared size and reports the damage.
            if (got == 0)
                return written;
            VolumeReader &volume = reader.volumes[std::size_t(range.volume)];
            // The CRC32s go by the position in the volume, the writer by the position in the
            // unpacked file. written therefore runs on across stretches, while done starts again
            // at 0 with each.
            feed_ranges(volume, range.offset + done, reader.copy_buffer.data(), std::size_t(got));
            writer.write(reinterpret_cast<const char *>(reader.copy_buffer.data()), std::size_t(got),
                         written);
            written += std::uint64_t(got);
            done += std::uint64_t(got);
            // done has already moved on, so this passes the position just past the block, not the
            // block's size.
            count_read(volume, range.offset + done);
            on_block(std::uint64_t(got));
        }
    }
    return written;
}

} // namespace unpack
