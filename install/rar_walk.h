#pragma once

// The walk over a RAR set's headers, volume by volume, that proves the set
// whole before anything is unpacked: each volume's place and end marker, and
// every entry's pieces with the CRC32s that cover them.

#include "install/archive_set.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace set_check {

inline constexpr std::string_view rar4_signature{"Rar!\x1a\x07\x00", 7};
inline constexpr std::string_view rar5_signature{"Rar!\x1a\x07\x01\x00", 8};

// What the walk of one RAR set builds up across its volumes.
struct SetWalk {
    CheckedSet set;
    bool continuing = false; // the last entry goes on in the next volume
    bool size_known = true;
    std::uint64_t total = 0;

    // One entry's piece in volume, checked against the piece before it.
    std::optional<SetFault> add_piece(const QString &volume_name, qsizetype volume, bool split_before,
                                      bool split_after, ExpectedEntry header, std::uint64_t data_offset,
                                      std::uint64_t data_size, std::optional<std::uint32_t> crc);
};

// How one volume's walk ended.
struct VolumeEnd {
    bool saw_end = false;
    bool more_volumes = false;
};

using VolumeResult = std::variant<VolumeEnd, SetFault>;

class VolumeReader;

// One volume of count, the index-th of its set, walked header by header.
struct VolumeWalk {
    VolumeReader &reader;
    const QString &name;
    qsizetype index = 0;
    qsizetype count = 0;
    SetWalk &walk;
};

VolumeResult walk_rar5_volume(const VolumeWalk &volume, const std::atomic_bool &stop);
VolumeResult walk_rar4_volume(const VolumeWalk &volume, const std::atomic_bool &stop);

// Walks every volume of an ordered RAR set of kind.
std::variant<CheckedSet, SetFault> check_rar_set(ArchiveKind kind, const QList<QString> &volumes,
                                                 const std::atomic_bool &stop);

} // namespace set_check
