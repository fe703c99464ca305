#pragma once

#include <QList>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

// The volumes of one archive set as their headers describe them, read
// before anything is unpacked: a reader's OK does not prove a set whole, so
// the install checks what the set records of itself.

enum class ArchiveKind { rar4, rar5, seven_zip, zip };

// By the file's first bytes, never its name; nullopt for anything else.
std::optional<ArchiveKind> archive_kind(const QString &path);

// One stretch of an entry's packed bytes inside one volume.
struct DataRange {
    // Index into CheckedSet::volumes.
    qsizetype volume = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // What the header records for exactly these bytes: the CRC32 of a split
    // entry's part in this volume, for every part but the last.
    std::optional<std::uint32_t> crc32;
};

struct ExpectedEntry {
    // As recorded, decoded to UTF-8 where the format says how.
    QString name;
    bool is_directory = false;
    // Packed bytes are the unpacked bytes.
    bool stored = false;
    std::uint64_t size = 0;
    // Of the whole unpacked file, when recorded.
    std::optional<std::uint32_t> crc32;
    QList<DataRange> ranges;
};

struct CheckedSet {
    ArchiveKind kind = ArchiveKind::rar5;
    // In reading order.
    QList<QString> volumes;
    std::uint64_t volume_bytes = 0;
    // The sum of the sizes the set declares, when it declares them all (7z
    // and zip sets too, from their own headers).
    std::optional<std::uint64_t> declared_total;
    // RAR sets only: one per entry in archive order, split parts merged.
    QList<ExpectedEntry> entries;
};

// Why a set cannot be installed, worded for "Install error: {reason}".
struct SetFault {
    QString reason;
};

// Puts the volumes in the order their numbering gives, finds a gap in it,
// and for RAR sets reads every header (their CRCs, the encryption flags and
// the last volume's end marker) without reading file data; 7z and zip sets
// are listed through (a 7z set's length checked against its start header),
// which also finds encrypted entries. stop is polled.
std::variant<CheckedSet, SetFault> check_archive_set(QList<QString> volumes, const std::atomic_bool &stop);

// The CRC32 both RAR formats record (zlib's), continued over size more bytes:
// start with 0 and feed an entry's bytes in order, in pieces of any size.
std::uint32_t crc32_update(std::uint32_t crc, const char *data, std::size_t size);
