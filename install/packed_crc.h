#pragma once

// The CRC32s a RAR set records over its packed bytes, checked once an entry
// is unpacked: each split part's own, and a stored entry's whole CRC32 put
// together from its parts, since the reader misses a changed byte in some sets.

#include <QString>

namespace unpack {

struct SetReader;

// Checks the recorded CRC32s of the entry at entry_index, shown to the user
// as entry; throws Error with the reason. Bytes no read passed over in order
// are read once more from the volume.
void check_ranges(SetReader &reader, qsizetype entry_index, const QString &entry);

} // namespace unpack
