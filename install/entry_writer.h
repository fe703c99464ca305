#pragma once

// The writing of one unpacked file: whole writes at given offsets, and the
// disk set to work on the file while the rest of the set is unpacked.

#include <QString>

#include <cstddef>
#include <cstdint>

namespace unpack {

class EntryWriter {
public:
    // fd: the file, open for writing; shown: its name as the user sees it.
    EntryWriter(int fd, const QString &shown)
        : fd(fd)
        , shown(shown)
    {}

    // Writes all count bytes at offset; throws Error with the reason.
    void write(const char *bytes, std::size_t count, std::uint64_t offset);
    // Hands the unwritten tail of a large file to the disk.
    void finish();

private:
    void start_write_back(std::uint64_t end);

    const int fd;
    const QString shown;
    // The file's length so far, and how much of it the disk was given.
    std::uint64_t length = 0;
    std::uint64_t handed = 0;
};

} // namespace unpack
