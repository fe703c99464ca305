#pragma once

// A stored entry of a RAR set copied straight from its volumes, the
// stretches' CRC32s fed on the way; the archive reader then passes over the
// bytes instead of running them through a slower CRC32 of its own.

#include <QString>

#include <cstdint>
#include <functional>

namespace unpack {

struct SetReader;
class EntryWriter;

// Whether the entry at entry_index of a RAR set is stored and its recorded
// stretches add up to size, the length the archive reader declares.
bool can_copy_stored(const SetReader &reader, qsizetype entry_index, std::uint64_t size);

// Copies the entry's stretches to writer in order, feeding their CRC32s and
// counting them as read from their volumes; on_block gets the size of each
// block written. Returns the bytes written: fewer than the entry's size when
// a volume ends early. Throws UnpackStopped once stop is set, Error when a
// volume cannot be read.
std::uint64_t copy_stored(SetReader &reader, qsizetype entry_index, EntryWriter &writer, const QString &shown,
                          const std::function<void(std::uint64_t)> &on_block);

} // namespace unpack
