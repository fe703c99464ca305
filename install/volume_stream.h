#pragma once

// The volumes of a set handed to the archive reader through its read
// callbacks: RAR volumes one after another, 7z and zip volumes joined into
// one stream, and every read fed to the CRC32s of the stretches it covers.

#include "install/archive_set.h"
#include "install/folder_tree.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

struct archive;

namespace unpack {

// What one read hands the reader: large enough that a stored set streams at
// disk speed, small enough that a stop is seen within a fraction of a second.
inline constexpr std::size_t read_chunk = 1 << 20;

// The CRC32 of one recorded stretch of packed bytes, built from the reads
// that pass over it.
struct RangeState {
    const DataRange *range = nullptr;
    std::uint32_t crc = 0;
    std::uint64_t fed = 0;
};

struct SetReader;

struct VolumeReader {
    SetReader *owner = nullptr;
    qsizetype index = 0;
    FileDescriptor fd;
    std::uint64_t position = 0;
    std::uint64_t furthest = 0;
    // Ordered by offset; those before first_open are whole.
    std::vector<RangeState *> ranges;
    std::size_t first_open = 0;
    // Zeros after the last volume of a RAR5 set, never read as archive: at
    // each volume's end the reader looks 512 bytes ahead, and reads a broken
    // header from the next signature when fewer are left (a last volume
    // under 512 bytes).
    bool pad_at_end = false;
    bool padded = false;
};

// 7z and zip volumes are one archive cut in pieces, read here as one
// stream: the reader's own switching between volumes costs several times
// the CPU of the whole unpacking.
struct JoinedReader {
    SetReader *owner = nullptr;
    // Where each volume starts in the stream, then the stream's length.
    std::vector<std::uint64_t> starts;
    std::uint64_t position = 0;
};

struct SetReader {
    const CheckedSet *set = nullptr;
    const std::atomic_bool *stop = nullptr;
    std::vector<VolumeReader> volumes;
    // One list per expected entry, parallel to set->entries.
    std::vector<std::vector<RangeState>> entry_ranges;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(read_chunk);
    JoinedReader joined;
    std::uint64_t consumed = 0;
    bool stopped = false;
    // Stored entries copied by hand: their own buffer, since the reader may
    // still hold a pointer into the other, and the volume last read.
    std::vector<unsigned char> copy_buffer = std::vector<unsigned char>(read_chunk);
    FileDescriptor copy_fd;
    qsizetype copy_volume = -1;
};

// Feeds the bytes read from volume at start to the CRC32s of the stretches
// they continue in order; bytes fed before are not fed again.
void feed_ranges(VolumeReader &volume, std::uint64_t start, const unsigned char *bytes,
                 std::size_t count) noexcept;

// Counts what volume's reads have come to by position in owner.consumed.
void count_read(VolumeReader &volume, std::uint64_t position) noexcept;

// pread, again after a signal.
ssize_t read_at(int fd, unsigned char *buffer, std::size_t count, std::uint64_t offset) noexcept;

// Readies reader for set: one VolumeReader per volume, and the stretches
// whose CRC32s the reads build, each listed under its volume.
void build_range_states(SetReader &reader);

// Sets reader's callbacks and volumes on the archive reader a, not yet opened.
void attach_volumes(archive *a, SetReader &reader);

} // namespace unpack
