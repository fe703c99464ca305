// Unpacked bytes reach the disk while the set is still being read: each
// stretch of a growing file is handed to the disk as soon as it is written,
// without waiting for it, so that the flush that makes the game durable
// waits only for the last of it instead of for the whole game at once.

#include "install/entry_writer.h"

#include "base/error.h"
#include "install/unpack_faults.h"

#include <QStringBuilder>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace unpack {

namespace {

// Large enough that handing it over costs little beside writing it, small
// enough that the disk starts early.
constexpr std::uint64_t write_back_stretch = 8 << 20;

// At most this much per call: a write of 1 MiB or more at an aligned offset
// has the page cache take its memory in blocks as large, which measured at
// seven times the system time of the same bytes written 256 KiB at a time
// (2 GiB: 1.8 s against 0.25 s).
constexpr std::size_t write_piece = 256 << 10;

} // namespace

void EntryWriter::write(const char *bytes, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, std::min(count, write_piece), off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw Error(system_error(u"cannot write " % shown, errno));
        }
        bytes += written;
        count -= std::size_t(written);
        offset += std::uint64_t(written);
    }
    length = std::max(length, offset);
    if (length - handed >= write_back_stretch)
        start_write_back(length);
}

void EntryWriter::finish()
{
    // Small files are left to the one flush at the end: a call each would
    // cost more than it saves.
    if (handed > 0 && length > handed)
        start_write_back(length);
}

void EntryWriter::start_write_back(std::uint64_t end)
{
    // Only starts the writing; a failure shows in the final flush.
    ::sync_file_range(fd, off_t(handed), off_t(end - handed), SYNC_FILE_RANGE_WRITE);
    handed = end;
}

} // namespace unpack
