// The archive reader's callbacks over a set's volumes: plain C entry points
// that never throw, feeding each read to the CRC32s of the stretches it covers.

#include "install/volume_stream.h"

#include <QFile>

#include <archive.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace unpack {

namespace {

// What the RAR5 reader looks ahead at a volume's end.
constexpr std::size_t end_padding = 512;

// Reader callbacks: plain C entry points, so nothing here may throw.

bool stopped(archive *reader, SetReader &owner) noexcept
{
    // A relaxed load is enough, as the flag carries no other data with it. It is looked at once
    // per read, so a stop waits for at most one read of read_chunk bytes.
    if (!owner.stop->load(std::memory_order_relaxed))
        return false;
    // Kept apart from the archive error, because a stop and a failed read both reach the reader as
    // -1.
    owner.stopped = true;
    archive_set_error(reader, ECANCELED, "stopped");
    return true;
}

// Also called by the read, seek and skip callbacks and by open_joined, so it must do no harm on a
// volume already open: that one keeps its descriptor and its position.
int open_volume(archive *reader, void *data) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    if (volume->fd.get() >= 0)
        return ARCHIVE_OK;
    const QByteArray path = QFile::encodeName(volume->owner->set->volumes.at(volume->index));
    volume->fd.reset(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (volume->fd.get() < 0) {
        archive_set_error(reader, errno, "cannot open %s", path.constData());
        return ARCHIVE_FATAL;
    }
    volume->position = 0;
    return ARCHIVE_OK;
}

// Returns the bytes placed in the shared buffer, 0 at the volume's end, which sends the reader on
// to the next volume, or -1 on a stop or failure.
la_ssize_t read_volume(archive *reader, void *data, const void **buffer) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    SetReader &owner = *volume->owner;
    if (stopped(reader, owner))
        return -1;
    if (volume->fd.get() < 0 && open_volume(reader, data) != ARCHIVE_OK)
        return -1;
    // Reads at an explicit offset, so seeking and skipping only have to change position and never
    // move the descriptor.
    const ssize_t count =
        read_at(volume->fd.get(), owner.buffer.data(), owner.buffer.size(), volume->position);
    if (count < 0) {
        archive_set_error(reader, errno, "cannot read the volume");
        return -1;
    }
    // The zeros are handed out once, and the next read at the end returns 0. They leave position
    // alone and bypass feed_ranges and count_read, so they enter neither a CRC32 nor the consumed
    // count.
    if (count == 0 && volume->pad_at_end && !volume->padded) {
        volume->padded = true;
        std::fill_n(owner.buffer.begin(), end_padding, 0);
        *buffer = owner.buffer.data();
        return la_ssize_t(end_padding);
    }
    // Needs position as it was before the read, so it comes before the advance. A count of 0 feeds
    // nothing.
    feed_ranges(*volume, volume->position, owner.buffer.data(), std::size_t(count));
    volume->position += std::uint64_t(count);
    count_read(*volume, volume->position);
    *buffer = owner.buffer.data();
    return count;
}

// Offsets are relative to this volume, not to the whole set. A target past the end is accepted,
// and the next read there finds no bytes; one before the start is refused.
la_int64_t seek_volume(archive *reader, void *data, la_int64_t offset, int whence) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    if (volume->fd.get() < 0 && open_volume(reader, data) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = la_int64_t(volume->position);
    } else if (whence == SEEK_END) {
        struct stat status {};
        if (::fstat(volume->fd.get(), &status) != 0)
            return ARCHIVE_FATAL;
        base = status.st_size;
    }
    if (base + offset < 0)
        return ARCHIVE_FATAL;
    volume->position = std::uint64_t(base + offset);
    return la_int64_t(volume->position);
}

// Passes over bytes without reading them, up to the volume's end. The
// reader would otherwise skip by seeking, and check where the seek landed
// against its count over all the volumes before.
la_int64_t skip_volume(archive *reader, void *data, la_int64_t request) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    if (volume->fd.get() < 0 && open_volume(reader, data) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    struct stat status {};
    // Returning 0 says nothing was skipped, and the reader then gets past those bytes by ordinary
    // reads.
    if (request <= 0 || ::fstat(volume->fd.get(), &status) != 0)
        return 0;
    const auto size = std::uint64_t(status.st_size);
    // A seek may have left position beyond the end, where the unsigned subtraction would wrap.
    // With size 1000, position 900 and a request of 300, left is 100 and only 100 bytes are
    // skipped.
    const std::uint64_t left = size > volume->position ? size - volume->position : 0;
    const std::uint64_t step = std::min(left, std::uint64_t(request));
    // Skipped bytes count as consumed but reach no CRC32, so a stretch they belong to stays short
    // of its length unless they are read later.
    volume->position += step;
    count_read(*volume, volume->position);
    return la_int64_t(step);
}

int close_volume(archive *, void *data) noexcept
{
    static_cast<VolumeReader *>(data)->fd.reset();
    return ARCHIVE_OK;
}

// Opens all the volumes at once and keeps them open until close_joined, since a seek may land in
// any of them. Sizes of 100, 50 and 70 give starts of 0, 100, 150 and 220.
int open_joined(archive *reader, void *data) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    joined->starts = {0};
    for (VolumeReader &volume : joined->owner->volumes) {
        struct stat status {};
        if (open_volume(reader, &volume) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (::fstat(volume.fd.get(), &status) != 0) {
            archive_set_error(reader, errno, "cannot read the volume");
            return ARCHIVE_FATAL;
        }
        joined->starts.push_back(joined->starts.back() + std::uint64_t(status.st_size));
    }
    joined->position = 0;
    return ARCHIVE_OK;
}

la_ssize_t read_joined(archive *reader, void *data, const void **buffer) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    SetReader &owner = *joined->owner;
    if (stopped(reader, owner))
        return -1;
    const auto &starts = joined->starts;
    // The end of the stream, or a seek beyond it. Past this check, upper_bound below is sure to
    // find an element.
    if (joined->position >= starts.back())
        return 0;
    // The first start above position belongs to the volume after the wanted one. With starts 0,
    // 100, 150, 220 and position 100, next is 150 and index is 1. An empty volume repeats a start
    // and is stepped over.
    const auto next = std::ranges::upper_bound(starts, joined->position);
    const auto index = std::size_t(next - starts.begin()) - 1;
    // One read stays inside one volume.
    const std::size_t want =
        std::size_t(std::min<std::uint64_t>(owner.buffer.size(), *next - joined->position));
    const ssize_t count =
        read_at(owner.volumes[index].fd.get(), owner.buffer.data(), want, joined->position - starts[index]);
    // Zero bytes is an error here: position lies inside the volume as measured at opening, so the
    // file has become shorter since. pread sets no errno for that, hence EIO.
    if (count <= 0) {
        archive_set_error(reader, count < 0 ? errno : EIO, "cannot read the volume");
        return -1;
    }
    joined->position += std::uint64_t(count);
    // The furthest point reached, so reading again after a seek back adds nothing.
    owner.consumed = std::max(owner.consumed, joined->position);
    *buffer = owner.buffer.data();
    return count;
}

la_int64_t seek_joined(archive *, void *data, la_int64_t offset, int whence) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR)
        base = la_int64_t(joined->position);
    else if (whence == SEEK_END)
        base = la_int64_t(joined->starts.back());
    if (base + offset < 0)
        return ARCHIVE_FATAL;
    joined->position = std::uint64_t(base + offset);
    return la_int64_t(joined->position);
}

int close_joined(archive *, void *data) noexcept
{
    for (VolumeReader &volume : static_cast<JoinedReader *>(data)->owner->volumes)
        volume.fd.reset();
    return ARCHIVE_OK;
}

} // namespace

void feed_ranges(VolumeReader &volume, std::uint64_t start, const unsigned char *bytes,
                 std::size_t count) noexcept
{
    const std::uint64_t end = start + count;
    auto &ranges = volume.ranges;
    // Steps over the whole stretches at the front so that later reads do not visit them again. One
    // of length 0 is whole from the start.
    while (volume.first_open < ranges.size() &&
           ranges[volume.first_open]->fed == ranges[volume.first_open]->range->length)
        ++volume.first_open;
    for (std::size_t i = volume.first_open; i < ranges.size(); ++i) {
        RangeState &state = *ranges[i];
        // The list is sorted by offset, so no later stretch can begin inside this read either.
        if (state.range->offset >= end)
            break;
        // Only the bytes that continue the stretch in order: a reader that
        // seeks back and reads again must not count them twice.
        const std::uint64_t want = state.range->offset + state.fed;
        const std::uint64_t range_end = state.range->offset + state.range->length;
        // Passes over a stretch that is whole, one whose next byte lies before this read because a
        // gap was left, and one whose next byte is still to come.
        if (want >= range_end || want < start || want >= end)
            continue;
        // For a stretch at offset 100 of length 50, a read of bytes 0 to 119 gives 20 bytes; the
        // next, from 120 to 219, gives the remaining 30.
        const std::uint64_t take = std::min(range_end, end) - want;
        state.crc = crc32_update(state.crc, reinterpret_cast<const char *>(bytes + (want - start)), take);
        state.fed += take;
    }
}

void count_read(VolumeReader &volume, std::uint64_t position) noexcept
{
    // Only new ground counts: after reading to 1000, going back to 200 and reading to 700 adds
    // nothing, and reaching 1200 adds 200. Bytes jumped by a forward seek are counted with the
    // next read.
    if (position > volume.furthest) {
        volume.owner->consumed += position - volume.furthest;
        volume.furthest = position;
    }
}

// May return fewer bytes than asked, so callers go by the result. On failure errno is left for
// them to report.
ssize_t read_at(int fd, unsigned char *buffer, std::size_t count, std::uint64_t offset) noexcept
{
    ssize_t got;
    do
        got = ::pread(fd, buffer, count, off_t(offset));
    while (got < 0 && errno == EINTR);
    return got;
}

// The states built here point into reader and into its set, so reader must stay where it is and
// the set must outlive it unchanged.
void build_range_states(SetReader &reader)
{
    const CheckedSet &set = *reader.set;
    reader.volumes = std::vector<VolumeReader>(std::size_t(set.volumes.size()));
    for (qsizetype i = 0; i < set.volumes.size(); ++i) {
        reader.volumes[std::size_t(i)].owner = &reader;
        reader.volumes[std::size_t(i)].index = i;
    }
    reader.entry_ranges.resize(std::size_t(set.entries.size()));
    for (qsizetype e = 0; e < set.entries.size(); ++e) {
        const ExpectedEntry &entry = set.entries.at(e);
        for (const DataRange &range : entry.ranges) {
            // A compressed entry's packed bytes count only where a CRC32 covers them.
            if (entry.stored || range.crc32)
                reader.entry_ranges[std::size_t(e)].push_back({&range, 0, 0});
        }
    }
    // A second pass, because push_back may move the states of a list: their addresses are taken
    // only once all the lists are complete. A stretch naming a volume outside the set is listed
    // under none.
    for (auto &states : reader.entry_ranges) {
        for (RangeState &state : states) {
            if (state.range->volume >= 0 && state.range->volume < set.volumes.size())
                reader.volumes[std::size_t(state.range->volume)].ranges.push_back(&state);
        }
    }
    // feed_ranges relies on this order both to stop early and to advance first_open.
    for (VolumeReader &volume : reader.volumes) {
        std::ranges::sort(volume.ranges, [](const RangeState *a, const RangeState *b) {
            return a->range->offset < b->range->offset;
        });
    }
}

// Call build_range_states first: the callbacks get pointers to the elements of reader.volumes,
// which must hold at least one volume and not be resized while the archive is in use.
void attach_volumes(archive *a, SetReader &reader)
{
    const ArchiveKind kind = reader.set->kind;
    if (kind == ArchiveKind::seven_zip || kind == ArchiveKind::zip) {
        reader.joined.owner = &reader;
        archive_read_set_open_callback(a, open_joined);
        archive_read_set_read_callback(a, read_joined);
        archive_read_set_seek_callback(a, seek_joined);
        archive_read_set_close_callback(a, close_joined);
        archive_read_set_callback_data(a, &reader.joined);
    } else {
        // RAR volumes are archives of their own; the reader goes from one to the next.
        archive_read_set_open_callback(a, open_volume);
        archive_read_set_read_callback(a, read_volume);
        archive_read_set_seek_callback(a, seek_volume);
        archive_read_set_skip_callback(a, skip_volume);
        archive_read_set_close_callback(a, close_volume);
        reader.volumes.back().pad_at_end = kind == ArchiveKind::rar5;
        // This sets the first volume and the loop appends the others, so the reader meets them in
        // the order of set->volumes.
        archive_read_set_callback_data(a, &reader.volumes.front());
        for (std::size_t i = 1; i < reader.volumes.size(); ++i)
            archive_read_append_callback_data(a, &reader.volumes[i]);
    }
}

} // namespace unpack
