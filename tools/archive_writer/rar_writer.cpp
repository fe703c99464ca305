/*
 * Builds RAR4 and RAR5 volume sets with stored data. Format turns entries into header bytes,
 * Layout decides where each volume ends, and RarSet keeps the result as lists of pieces. All
 * layout happens in RarSet's constructor, which reads file data only to compute checksums. Later
 * reads find the wanted offset among a volume's pieces, then copy header bytes from memory or ask
 * the entry's callback for data. That callback must give the same bytes each time, or the data no
 * longer matches the CRCs in the headers.
 */
#include "rar_writer.h"

#include "install/archive_set.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Upper bound on the buffer of crc_of_data, so that checksumming a huge entry takes no more than 1
// MiB at a time.
constexpr std::uint64_t checksum_chunk = 1024 * 1024;
// Unix modes, as both formats record them for a Unix host.
constexpr std::uint32_t file_mode = 0100644;
constexpr std::uint32_t directory_mode = 040755;
constexpr std::uint32_t symlink_mode = 0120777;
// 2025-01-01 00:00 as an MS-DOS date and time, for RAR4's FTIME, and as
// Unix time for RAR5's.
constexpr std::uint32_t dos_time = 0x5a210000;
// One fixed time for all entries keeps the output dependent on the entries and options alone.
constexpr std::uint32_t unix_time = 1'735'689'600;

// Writes seven bits a byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes 0xac 0x02: the low seven bits are 0x2c, 2 is left over so 0x80 is added, and 2 ends
// the number.
void put_vint(QByteArray &out, std::uint64_t value)
{
    // The test comes last so that zero still writes one byte.
    do {
        char byte = char(value & 0x7f);
        value >>= 7;
        if (value != 0)
            byte = char(quint8(byte) | 0x80);
        out.append(byte);
    } while (value != 0);
}

// Appends the low `width` bytes, lowest first, and drops any higher bits: 0x1234 with width 2
// gives 0x34 0x12. The width must not exceed 8, the bytes of the value.
void put_le(QByteArray &out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

std::uint32_t crc_of(QByteArrayView bytes)
{
    return crc32_update(0, bytes.data(), std::size_t(bytes.size()));
}

// A RAR5 block: CRC32 of the size field and the body, the size, the body.
QByteArray rar5_block(const QByteArray &body)
{
    // The size counts the body alone, neither itself nor the CRC, so it can be written before the
    // checksum is taken.
    QByteArray covered;
    put_vint(covered, std::uint64_t(body.size()));
    covered += body;
    QByteArray block;
    put_le(block, crc_of(covered), 4);
    return block + covered;
}

// A RAR4 block whose first two bytes are filled with the low half of the
// CRC32 of everything after them.
QByteArray rar4_block(QByteArray head)
{
    // The head must already hold two placeholder bytes, which rar4_head supplies. They are left
    // out of the sum because the result goes there.
    const std::uint32_t crc = crc_of(QByteArrayView(head).sliced(2)) & 0xffff;
    head[0] = char(crc & 0xff);
    head[1] = char(crc >> 8);
    return head;
}

// The fixed part is 7 bytes: CRC 2, type 1, flags 2, size 2. The size covers the header only, not
// data after it; the opening block with its 6 further bytes records 13.
QByteArray rar4_head(int type, std::uint32_t flags, const QByteArray &rest)
{
    QByteArray head;
    put_le(head, 0, 2);
    put_le(head, std::uint64_t(type), 1);
    put_le(head, flags, 2);
    put_le(head, std::uint64_t(7 + rest.size()), 2);
    return rar4_block(head + rest);
}

// Hard links fall to the default and get the file mode.
std::uint32_t mode_of(const RarEntry &entry)
{
    switch (entry.type) {
    case RarEntry::Type::directory:
        return directory_mode;
    case RarEntry::Type::symlink:
        return symlink_mode;
    default:
        return file_mode;
    }
}

// One piece of an entry as a header describes it.
struct PieceHeader {
    // Data bytes that follow this header in its own volume, not the entry's whole length.
    std::uint64_t length = 0;
    bool split_before = false;
    bool split_after = false;
    std::uint32_t crc = 0;
};

// Holds nothing but a copy of the options, so equal arguments give equal bytes. Layout relies on
// this when it builds a header once to measure it and again to write it.
class Format {
public:
    explicit Format(const RarOptions &options)
        : options(options)
    {}

    bool rar5() const { return options.format == RarFormat::rar5; }

    // `index` counts volumes from zero; `volumes` tells whether the set is split at all, even if
    // one volume turns out to be enough.
    QByteArray opening(qsizetype index, bool volumes) const
    {
        if (rar5()) {
            QByteArray bytes("Rar!\x1a\x07\x01\x00", 8);
            // This block only announces encrypted headers; the blocks after it are still written
            // plain.
            if (options.encrypted_headers) {
                QByteArray body;
                put_vint(body, 4);
                put_vint(body, 0);
                put_vint(body, 0); // encryption version
                put_vint(body, 0); // flags
                body.append(char(15));
                body.append(QByteArray(16, '\x5a'));
                bytes += rar5_block(body);
            }
            QByteArray body;
            put_vint(body, 1);
            put_vint(body, 0);
            // 0x0002 says that a volume number follows, so it must be set exactly when the number
            // is written. The third volume has flags 3 and then the number 2, while the first has
            // no number.
            put_vint(body, (volumes ? 0x0001 : 0) | (index > 0 ? 0x0002 : 0));
            if (index > 0)
                put_vint(body, std::uint64_t(index));
            return bytes + rar5_block(body);
        }
        std::uint32_t flags = options.encrypted_headers ? 0x0080 : 0;
        // RAR4 gets no number here; only the first volume is told apart, with 0x0111 against
        // 0x0011 for later ones.
        if (volumes)
            flags |= 0x0001 | 0x0010 | (index == 0 ? 0x0100 : 0);
        QByteArray rest;
        put_le(rest, 0, 6);
        return QByteArray("Rar!\x1a\x07\x00", 7) + rar4_head(0x73, flags, rest);
    }

    // The marker is equally long whether or not `more` is set, 8 bytes in RAR5 and 7 in RAR4, so
    // Layout can measure it once and reserve that much in each volume.
    QByteArray closing(bool more) const
    {
        if (rar5()) {
            QByteArray body;
            put_vint(body, 5);
            put_vint(body, 0);
            put_vint(body, more ? 0x0001 : 0);
            return rar5_block(body);
        }
        return rar4_head(0x7b, more ? 0x0001 : 0, {});
    }

    QByteArray header(const RarEntry &entry, const PieceHeader &piece) const
    {
        // declared_size changes only this recorded number; the pieces still follow data_length.
        const std::uint64_t unpacked = entry.declared_size.value_or(data_length(entry));
        return rar5() ? rar5_header(entry, piece, unpacked) : rar4_header(entry, piece, unpacked);
    }

    // RAR4 keeps a symbolic link's target as its data; RAR5 in a record.
    std::uint64_t data_length(const RarEntry &entry) const
    {
        if (entry.type == RarEntry::Type::file)
            return entry.size;
        if (!rar5() && entry.type == RarEntry::Type::symlink)
            return std::uint64_t(entry.link_target.size());
        // Layout then writes a single header and no data piece, and does not call the entry's
        // bytes, which may be unset.
        return 0;
    }

private:
    // A link's record and the encryption record, each behind its size.
    static QByteArray rar5_extra_area(const RarEntry &entry)
    {
        // Stays empty for an unencrypted file or directory, and rar5_header then leaves out both
        // the area's flag and its size.
        QByteArray extra;
        if (entry.type == RarEntry::Type::symlink || entry.type == RarEntry::Type::hardlink) {
            QByteArray record;
            put_vint(record, 5);
            // The kind of link: 1 for a symbolic link, 4 for a hard one.
            put_vint(record, entry.type == RarEntry::Type::symlink ? 1 : 4);
            put_vint(record, 0);
            put_vint(record, std::uint64_t(entry.link_target.size()));
            record += entry.link_target;
            put_vint(extra, std::uint64_t(record.size()));
            extra += record;
        }
        if (entry.encrypted) {
            QByteArray record;
            put_vint(record, 1);
            put_vint(record, 0);
            put_vint(record, 0);
            record.append(char(15));
            record.append(QByteArray(32, '\x5a'));
            put_vint(extra, std::uint64_t(record.size()));
            extra += record;
        }
        return extra;
    }

    static QByteArray rar5_header(const RarEntry &entry, const PieceHeader &piece, std::uint64_t unpacked)
    {
        const bool directory = entry.type == RarEntry::Type::directory;
        const QByteArray extra = rar5_extra_area(entry);
        QByteArray body;
        put_vint(body, 2);
        // 0x0002 announces the data length and is set even when that length is 0, because the
        // length field below is written in any case. The extra area's size must come before it.
        put_vint(body, (extra.isEmpty() ? 0 : 0x0001) | 0x0002 | (piece.split_before ? 0x0008 : 0) |
                           (piece.split_after ? 0x0010 : 0));
        if (!extra.isEmpty())
            put_vint(body, std::uint64_t(extra.size()));
        put_vint(body, piece.length);
        // These flags must match the fields below: 0x0002 announces the time and 0x0004 the CRC. A
        // directory has 0x0003 and no CRC field, other entries 0x0006 and a CRC.
        put_vint(body, (directory ? 0x0001 : 0x0004) | 0x0002);
        put_vint(body, unpacked);
        put_vint(body, mode_of(entry));
        put_le(body, unix_time, 4);
        if (!directory)
            put_le(body, piece.crc, 4);
        put_vint(body, 0); // compression: version 0, method 0 (store)
        put_vint(body, 1); // host: Unix
        put_vint(body, std::uint64_t(entry.name.size()));
        body += entry.name;
        // The extra area goes last but inside the block, so the block's size and CRC cover it.
        return rar5_block(body + extra);
    }

    static QByteArray rar4_header(const RarEntry &entry, const PieceHeader &piece, std::uint64_t unpacked)
    {
        const bool directory = entry.type == RarEntry::Type::directory;
        // One value beyond 32 bits is enough to add the high halves of both. 5 GiB is 0x140000000:
        // the low field holds 0x40000000 and the high one 1.
        const bool large = piece.length > 0xffffffffU || unpacked > 0xffffffffU;
        std::uint32_t flags = 0x8000 | (piece.split_before ? 0x0001 : 0) | (piece.split_after ? 0x0002 : 0) |
                              (entry.encrypted ? 0x0004 : 0) | (directory ? 0x00e0 : 0) |
                              (large ? 0x0100 : 0);
        // Non-ASCII UTF-8 names carry the Unicode flag without a zero byte,
        // which marks them as UTF-8; other bytes go as they are.
        const bool ascii =
            std::all_of(entry.name.cbegin(), entry.name.cend(), [](char c) { return quint8(c) < 0x80; });
        if (!ascii && entry.name.isValidUtf8())
            flags |= 0x0200;
        QByteArray rest;
        put_le(rest, piece.length & 0xffffffffU, 4);
        put_le(rest, unpacked & 0xffffffffU, 4);
        put_le(rest, 3, 1); // host: Unix
        put_le(rest, directory ? 0 : piece.crc, 4);
        put_le(rest, dos_time, 4);
        put_le(rest, 29, 1);   // version needed: 2.9
        put_le(rest, 0x30, 1); // method: store
        put_le(rest, std::uint64_t(entry.name.size()), 2);
        put_le(rest, mode_of(entry), 4);
        // These sit between the fixed fields and the name, so the 0x0100 flag decides where the
        // name starts.
        if (large) {
            put_le(rest, piece.length >> 32, 4);
            put_le(rest, unpacked >> 32, 4);
        }
        return rar4_head(0x74, flags, rest + entry.name);
    }

    RarOptions options;
};

// Feeds the range chunk by chunk into a running CRC: 2.5 MiB are read as 1, 1 and 0.5 MiB. The
// range must lie inside the entry's data.
std::uint32_t crc_of_data(const RarEntry &entry, std::uint64_t offset, std::uint64_t length)
{
    QByteArray buffer(qsizetype(std::min(length, checksum_chunk)), Qt::Uninitialized);
    std::uint32_t crc = 0;
    while (length > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(length, std::uint64_t(buffer.size()));
        entry.bytes(offset, buffer.data(), step);
        crc = crc32_update(crc, buffer.constData(), step);
        offset += step;
        length -= step;
    }
    return crc;
}

} // namespace

RarEntry rar_file(QByteArray name, QByteArray data)
{
    RarEntry entry;
    entry.name = std::move(name);
    // Has to come before the next statement, which moves the data into the callback.
    entry.size = std::uint64_t(data.size());
    // The callback owns the data, so the entry can be copied or outlive the caller's array. It
    // does not check the range; Layout and read keep within size.
    entry.bytes = [data = std::move(data)](std::uint64_t offset, char *out, std::size_t length) {
        std::memcpy(out, data.constData() + offset, length);
    };
    return entry;
}

RarEntry rar_directory(QByteArray name)
{
    RarEntry entry;
    entry.name = std::move(name);
    entry.type = RarEntry::Type::directory;
    return entry;
}

// Leaves bytes unset, because the format is not known yet. RarSet's constructor supplies it for
// RAR4 symbolic links.
RarEntry rar_link(QByteArray name, RarEntry::Type type, QByteArray target)
{
    RarEntry entry;
    entry.name = std::move(name);
    entry.type = type;
    entry.link_target = std::move(target);
    return entry;
}

// Lays the entries out in volumes of at most the size asked for. A volume
// ends only inside a file's data, as archivers cut them: a reader moves to
// the next volume only to follow a split file. What does not fit whole still
// gets its header and one byte of data.
class RarSet::Layout {
public:
    // Without a volume size the limit is the largest 64-bit number, so the same arithmetic serves
    // a single archive.
    Layout(const RarOptions &options, QList<Volume> &volumes)
        : format(options)
        , split(options.volume_size > 0)
        , limit(split ? options.volume_size : std::numeric_limits<std::uint64_t>::max())
        , end_size(std::uint64_t(format.closing(true).size()))
        , skip_checksums(options.skip_checksums)
        , volumes(volumes)
    {
        start_volume();
    }

    // Writes a header and a stretch of data in each volume until the entry is used up. `index`
    // must be the entry's place in RarSet's list, since data pieces refer to it by that number.
    void add_entry(const RarEntry &entry, qsizetype index)
    {
        std::uint64_t remaining = format.data_length(entry);
        std::uint64_t offset = 0;
        std::uint32_t whole_crc = 0;
        PieceHeader piece;
        while (true) {
            // A header for all that remains is at least as long as one for less.
            piece.length = remaining;
            // The room for data depends on the header's length, and a variable-length number makes
            // the header depend on the data's length. This trial header breaks the circle with an
            // upper bound.
            const std::uint64_t header_size = std::uint64_t(format.header(entry, piece).size());
            const std::uint64_t used = volume.size + end_size + header_size;
            // With a limit of 1000 and 900 used, 100 bytes are left, so 250 remaining bytes are
            // split after 100. The comparison keeps the unsigned subtraction from wrapping when
            // the volume is already over its limit.
            const std::uint64_t room = used < limit ? limit - used : 0;
            // At least one byte goes out each round while data remains, so the loop ends even if
            // the limit is smaller than the headers. An entry without data still gets 0.
            piece.length = std::min(remaining, std::max<std::uint64_t>(room, 1));
            piece.split_after = piece.length < remaining;
            std::uint32_t piece_crc = 0;
            if (!skip_checksums && piece.length > 0) {
                piece_crc = crc_of_data(entry, offset, piece.length);
                // Joins the CRCs of the pieces, so the whole entry's CRC needs no second pass over
                // the data.
                whole_crc = std::uint32_t(crc32_combine(whole_crc, piece_crc, z_off_t(piece.length)));
            }
            // A piece that goes on in the next volume records its own CRC, the last one that of
            // the whole entry. Unsplit, the two are the same.
            piece.crc = piece.split_after ? piece_crc : whole_crc;
            add({format.header(entry, piece)});
            if (piece.length > 0)
                add({{}, index, offset, piece.length});
            offset += piece.length;
            remaining -= piece.length;
            if (!piece.split_after)
                break;
            finish_volume(true);
            start_volume();
            // Stays set for the rest of the entry, while split_after is worked out anew each
            // round.
            piece.split_before = true;
        }
    }

    // Must follow the last entry: until then the open volume is not in the list.
    void finish() { finish_volume(false); }

private:
    // Places the piece at the volume's current end. Starts therefore rise through the list, as the
    // binary search in read needs, and an empty header marks a piece as data.
    void add(Piece piece)
    {
        piece.start = volume.size;
        volume.size += piece.header.isEmpty() ? piece.length : std::uint64_t(piece.header.size());
        volume.pieces.append(std::move(piece));
    }
    void start_volume()
    {
        volume = {};
        // The count of finished volumes is the index of the one being opened, so finish_volume has
        // to append the previous one first.
        add({format.opening(volumes.size(), split)});
    }
    void finish_volume(bool more)
    {
        add({format.closing(more)});
        volumes.append(std::move(volume));
    }

    // Members are initialised in the order declared here: limit needs split, and end_size needs
    // format.
    const Format format;
    const bool split;
    const std::uint64_t limit;
    const std::uint64_t end_size;
    const bool skip_checksums;
    QList<Volume> &volumes;
    Volume volume;
};

// The entries must keep their order from here on, as the pieces find them by index.
RarSet::RarSet(QList<RarEntry> given, RarOptions options)
    : entries(std::move(given))
{
    // RAR4 symbolic links draw their data from the target.
    for (RarEntry &entry : entries) {
        if (options.format == RarFormat::rar4 && entry.type == RarEntry::Type::symlink)
            entry.bytes = [target = entry.link_target](std::uint64_t offset, char *out, std::size_t length) {
                std::memcpy(out, target.constData() + offset, length);
            };
    }
    Layout layout(options, volumes);
    for (qsizetype index = 0; index < entries.size(); ++index)
        layout.add_entry(entries.at(index), index);
    layout.finish();
}

// Finds the piece that holds the offset, then walks forward, so one call may cross several headers
// and stretches of data.
void RarSet::read(qsizetype index, std::uint64_t offset, char *out, std::size_t length) const
{
    const Volume &volume = volumes.at(index);
    auto piece =
        std::upper_bound(volume.pieces.cbegin(), volume.pieces.cend(), offset,
                         [](std::uint64_t value, const Piece &piece) { return value < piece.start; });
    // The search gives the first piece that starts after the offset, so the one before holds it.
    // With starts 0, 20 and 60, offset 25 finds 60 and steps back to 20, 5 bytes in. The first
    // piece starts at 0, so there is one to step back to.
    --piece;
    while (length > 0) {
        const std::uint64_t piece_size =
            piece->header.isEmpty() ? piece->length : std::uint64_t(piece->header.size());
        const std::uint64_t within = offset - piece->start;
        const std::size_t step = std::size_t(std::min<std::uint64_t>(length, piece_size - within));
        if (piece->header.isEmpty())
            entries.at(piece->entry).bytes(piece->offset + within, out, step);
        else
            std::memcpy(out, piece->header.constData() + within, step);
        out += step;
        offset += step;
        length -= step;
        // The offset now equals the next piece's start, so later pieces are read from their first
        // byte.
        ++piece;
    }
}

// Holds the whole volume in memory, unlike read, so it suits small volumes.
QByteArray RarSet::volume_bytes(qsizetype index) const
{
    QByteArray bytes(qsizetype(volume_size(index)), Qt::Uninitialized);
    read(index, 0, bytes.data(), std::size_t(bytes.size()));
    return bytes;
}
