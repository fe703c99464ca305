// What a RAR set's header walk builds across its volumes: each entry's
// pieces checked against the one before, and each volume's end marker.

#include "install/rar_walk.h"

#include "install/header_fields.h"
#include "install/set_faults.h"

#include <QStringBuilder>

namespace set_check {

namespace {

// Far beyond any game, small enough that a hostile set cannot make the list
// of expected entries exhaust memory.
constexpr qsizetype max_entries = 1'000'000;

} // namespace

// Every fault is returned before the set, the total or continuing changes, so a refused piece
// leaves the walk as it was. Only an entry's first piece has its header kept; for a later piece
// header serves for its name alone, and the piece becomes one more range of the last entry.
std::optional<SetFault> SetWalk::add_piece(const QString &volume_name, qsizetype volume, bool split_before,
                                           bool split_after, ExpectedEntry header, std::uint64_t data_offset,
                                           std::uint64_t data_size, std::optional<std::uint32_t> crc)
{
    // continuing was left by the previous call, possibly for the volume before. It turns true only
    // after an entry was appended, so past this check a piece with split_before has a last entry
    // to compare with.
    if (split_before != continuing) {
        if (split_before)
            return damaged(volume_name, header.name % u" continues from a volume that does not split it");
        return damaged(volume_name, set.entries.last().name % u" does not continue in this volume");
    }
    // A split entry goes on at the start of the next volume, never in its own.
    if (split_before && set.entries.last().ranges.last().volume == volume)
        return damaged(volume_name, header.name % u" continues in the volume it was split from");
    if (split_before && header.name != set.entries.last().name)
        return damaged(volume_name,
                       header.name % u" stands where " % set.entries.last().name % u" should continue");
    if (!split_before) {
        if (set.entries.size() >= max_entries)
            return damaged(volume_name, u"more than " % QString::number(max_entries) % u" entries");
        if (!header.is_directory) {
            // The sum stops at the maximum instead of wrapping: with total 10 below UINT64_MAX, a
            // size of 20 would otherwise leave 9.
            if (total > UINT64_MAX - header.size)
                total = UINT64_MAX;
            else
                total += header.size;
        }
        set.entries.append(std::move(header));
    }
    ExpectedEntry &entry = set.entries.last();
    // A piece that goes on keeps its CRC32 with its range; the last piece's goes to the entry
    // instead. Of three pieces, the first two ranges hold a value, the third holds none and
    // entry.crc32 takes the third's.
    entry.ranges.append({volume, data_offset, data_size, split_after ? crc : std::nullopt});
    if (!split_after)
        entry.crc32 = crc;
    continuing = split_after;
    return std::nullopt;
}

// Volumes must come in set order, because an entry split in one is expected to go on in the next.
// The first fault ends the walk.
std::variant<CheckedSet, SetFault> check_rar_set(ArchiveKind kind, const QList<QString> &volumes,
                                                 const std::atomic_bool &stop)
{
    SetWalk walk;
    walk.set.kind = kind;
    walk.set.volumes = volumes;
    for (qsizetype index = 0; index < volumes.size(); ++index) {
        const QString &path = volumes.at(index);
        const QString name = file_name_of(path);
        if (archive_kind(path) != kind)
            return not_readable(path);
        VolumeReader reader(path);
        if (!reader.open())
            return SetFault{name % u" cannot be read (" % reader.error() % u')'};
        walk.set.volume_bytes += reader.size();
        // walk is held by reference, so each volume adds to the same SetWalk and finds continuing
        // as the volume before left it.
        const VolumeWalk volume{reader, name, index, volumes.size(), walk};
        const VolumeResult result =
            kind == ArchiveKind::rar5 ? walk_rar5_volume(volume, stop) : walk_rar4_volume(volume, stop);
        if (const auto *fault = std::get_if<SetFault>(&result))
            return *fault;
        const VolumeEnd end = std::get<VolumeEnd>(result);
        const bool last = index == volumes.size() - 1;
        // An entry still continuing here has no volume left to go on in, so it counts as an early
        // end even if the end marker says otherwise.
        if (last && (!end.saw_end || end.more_volumes || walk.continuing))
            return ends_early();
        if (!last && !end.saw_end)
            return damaged(name, QStringLiteral("it has no end-of-archive header"));
        if (!last && !end.more_volumes)
            return SetFault{file_name_of(volumes.at(index + 1)) % u" does not belong to the set: " % name %
                            u" says it is the last volume"};
    }
    // When the size is not known, declared_total keeps its initial value rather than taking a
    // partial sum.
    if (walk.size_known)
        walk.set.declared_total = walk.total;
    return walk.set;
}

} // namespace set_check
