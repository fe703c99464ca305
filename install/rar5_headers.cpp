// The walk over one RAR5 volume's headers: after the signature, blocks of a
// CRC32, a header size (vint), the header and its data area, read as the
// published format notes lay them out.

#include "install/header_fields.h"
#include "install/rar_walk.h"
#include "install/set_faults.h"

#include <QStringBuilder>

#include <algorithm>

namespace set_check {

namespace {

// Larger headers are refused by the RAR5 notes themselves.
constexpr std::uint64_t max_rar5_header = 2 * 1024 * 1024;

// What every RAR5 header holds before the fields of its kind.
struct Rar5Block {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    // Counts bytes at the tail of the header itself, not of the data area; 0 when flag 0x0001 is
    // clear.
    std::uint64_t extra_size = 0;
    std::uint64_t data_size = 0;
    // Where the header ends and its data area begins.
    std::uint64_t header_end = 0;
    // The fields of its kind; valid until the volume is read again.
    FieldReader fields{QByteArrayView()};
};

// Walks one volume header by header. read_block checks the checksum and reads the common fields,
// then run() passes the rest to the method for that type and moves position past the data area.
class Rar5Walk final {
public:
    explicit Rar5Walk(const VolumeWalk &volume)
        : volume(volume)
    {}

    VolumeResult run(const std::atomic_bool &stop);

private:
    std::variant<Rar5Block, SetFault> read_block();
    std::optional<SetFault> read_main(FieldReader &fields);
    std::optional<SetFault> read_file(Rar5Block &block, bool data_fits);
    std::optional<SetFault> check_extra_area(FieldReader &fields, std::uint64_t extra_size) const;
    VolumeResult read_end(FieldReader &fields) const;
    // what, followed by where the header starts.
    SetFault here(const QString &what) const { return damaged(volume.name, what % u' ' % at_byte(position)); }

    const VolumeWalk &volume;
    std::uint64_t position = rar5_signature.size();
    bool saw_main = false;
};

VolumeResult Rar5Walk::run(const std::atomic_bool &stop)
{
    while (position < volume.reader.size()) {
        if (stop.load(std::memory_order_relaxed))
            return stopped_fault();
        auto read = read_block();
        if (const auto *fault = std::get_if<SetFault>(&read))
            return *fault;
        Rar5Block &block = std::get<Rar5Block>(read);
        // Worked out here but judged later, so that read_file can name the file whose data is cut
        // off and a password fault comes first. header_end lies within the file once read_block
        // succeeds, so the subtraction cannot wrap.
        const bool data_fits = block.data_size <= volume.reader.size() - block.header_end;
        // An archive encryption header stands before the main header; every
        // header after it is encrypted.
        if (block.type == 4)
            return password_fault();
        if (!saw_main && block.type != 1)
            return damaged(volume.name, QStringLiteral("it does not begin with an archive header"));

        std::optional<SetFault> fault;
        switch (block.type) {
        case 1: // main archive header
            fault = read_main(block.fields);
            break;
        case 2: // file header
            fault = read_file(block, data_fits);
            break;
        // Returns before the data_fits test, so a data area declared by the end header is not
        // looked at.
        case 5: // end of archive
            return read_end(block.fields);
        default: // service headers and any later kind: skipped with their data
            break;
        }
        if (fault)
            return *fault;
        if (!data_fits)
            return damaged(volume.name, u"the data after the header " % at_byte(position) %
                                            u" runs past the end of the file");
        // header_end lies past position and the data is known to fit, so the walk moves forward on
        // every pass and never beyond the end of the file.
        position = block.header_end + block.data_size;
    }
    return VolumeEnd{};
}

std::variant<Rar5Block, SetFault> Rar5Walk::read_block()
{
    VolumeReader &reader = volume.reader;
    // Reads 4 bytes of CRC32 and up to 10 of the size vint. Near the end of the file fewer may
    // remain, and a short last header is still valid: with 8 bytes left, 8 are read.
    const auto head = reader.read(position, std::min<std::uint64_t>(4 + 10, reader.size() - position));
    if (!head || head->size() < 5)
        return here(QStringLiteral("a header is cut off"));
    FieldReader prefix(*head);
    const std::uint32_t stored_crc = std::uint32_t(*prefix.fixed(4));
    const auto header_size = prefix.vint();
    // Refused before the second read, so a damaged size cannot ask for more than the limit.
    if (!header_size || *header_size == 0 || *header_size > max_rar5_header)
        return here(QStringLiteral("a header has no valid size"));
    // How many bytes the size vint took. A header size of 300 is stored in two bytes, so offset()
    // is 6 and size_field 2; the header then ends at position + 4 + 2 + 300.
    const std::uint64_t size_field = std::uint64_t(prefix.offset()) - 4;
    // Starts at the size field rather than after it, because the checksum covers that field as
    // well as the header.
    const auto whole = reader.read(position + 4, size_field + *header_size);
    if (!whole)
        return here(QStringLiteral("a header runs past the end of the file"));
    if (crc_of(*whole) != stored_crc)
        return here(QStringLiteral("a header's checksum does not match"));

    Rar5Block block;
    block.header_end = position + 4 + size_field + *header_size;
    block.fields = FieldReader(whole->sliced(qsizetype(size_field)));
    const auto type = block.fields.vint();
    const auto flags = block.fields.vint();
    if (!type || !flags)
        return here(QStringLiteral("a header is malformed"));
    block.type = *type;
    block.flags = *flags;
    // The two optional sizes stand in this order, extra area first, and each is present only with
    // its flag. Reading one without its flag would shift every field after it.
    if (*flags & 0x0001) {
        const auto value = block.fields.vint();
        if (!value || *value > std::uint64_t(*header_size))
            return here(QStringLiteral("a header is malformed"));
        block.extra_size = *value;
    }
    if (*flags & 0x0002) {
        const auto value = block.fields.vint();
        if (!value)
            return here(QStringLiteral("a header is malformed"));
        block.data_size = *value;
    }
    return block;
}

// Accepts one main header per volume and checks that the volume stands at its own place in the
// set.
std::optional<SetFault> Rar5Walk::read_main(FieldReader &fields)
{
    const auto archive_flags = fields.vint();
    if (!archive_flags || saw_main)
        return here(QStringLiteral("a header is malformed"));
    saw_main = true;
    const bool is_volume = *archive_flags & 0x0001;
    // Stays 0 when no number is recorded, so such a volume passes only at index 0. A recorded 2 at
    // index 1 gives "it says it is volume 3 of its set, not volume 2".
    std::uint64_t number = 0;
    if (*archive_flags & 0x0002) {
        const auto value = fields.vint();
        if (!value)
            return here(QStringLiteral("a header is malformed"));
        number = *value;
    }
    if (volume.count > 1 && !is_volume)
        return damaged(volume.name, QStringLiteral("it is a whole archive, not a volume of a set"));
    if (number != std::uint64_t(volume.index))
        return damaged(volume.name, u"it says it is volume " % QString::number(number + 1) %
                                        u" of its set, not volume " % QString::number(volume.index + 1));
    return std::nullopt;
}

// Reads the file fields in order, looks for encryption in the extra area, and only then hands the
// piece to volume.walk.
std::optional<SetFault> Rar5Walk::read_file(Rar5Block &block, bool data_fits)
{
    FieldReader &fields = block.fields;
    const auto file_flags = fields.vint();
    const auto unpacked = fields.vint();
    const auto attributes = fields.vint();
    if (!file_flags || !unpacked || !attributes)
        return here(QStringLiteral("a file header is malformed"));
    // This field is not used, but its 4 bytes must be consumed or the CRC32 would be read from the
    // wrong place.
    if ((*file_flags & 0x0002) && !fields.fixed(4))
        return here(QStringLiteral("a file header is malformed"));
    // Left empty when the header records no CRC32, so that add_piece can tell this from a CRC32 of
    // 0.
    std::optional<std::uint32_t> crc;
    if (*file_flags & 0x0004) {
        const auto value = fields.fixed(4);
        if (!value)
            return here(QStringLiteral("a file header is malformed"));
        crc = std::uint32_t(*value);
    }
    const auto compression = fields.vint();
    const auto host = fields.vint();
    const auto name_length = fields.vint();
    if (!compression || !host || !name_length)
        return here(QStringLiteral("a file header is malformed"));
    const auto entry_name = fields.take(*name_length);
    // check_extra_area subtracts extra_size from the bytes left and relies on this test to keep
    // the result from wrapping.
    if (!entry_name || block.extra_size > std::uint64_t(fields.left()))
        return here(QStringLiteral("a file header is malformed"));
    // Comes before the data_fits test, so an encrypted file in a cut-off volume is reported as
    // needing a password.
    if (auto fault = check_extra_area(fields, block.extra_size))
        return fault;

    ExpectedEntry entry;
    entry.name = QString::fromUtf8(*entry_name);
    if (!data_fits)
        return damaged(volume.name, u"the data of " % entry.name % u" runs past the end of the file");
    entry.is_directory = *file_flags & 0x0001;
    // Only bits 7 to 9 count: 0x3f gives 0 and is stored, 0x80 gives 1 and is not.
    entry.stored = ((*compression >> 7) & 0x7) == 0;
    entry.size = *unpacked;
    // One such file clears it for the whole walk; nothing here sets it back.
    if (*file_flags & 0x0008)
        volume.walk.size_known = false;
    // The two continuation bits come from the block's flags, not from file_flags, which uses
    // 0x0008 for something else.
    return volume.walk.add_piece(volume.name, volume.index, block.flags & 0x0008, block.flags & 0x0010,
                                 std::move(entry), block.header_end, block.data_size, crc);
}

// The extra area ends the header; a record of type 1 says the file is encrypted.
std::optional<SetFault> Rar5Walk::check_extra_area(FieldReader &fields, std::uint64_t extra_size) const
{
    // Taking exactly what is left cannot fail. The extra area is the last extra_size bytes: with
    // 20 left and an extra size of 12, the next line skips 8. With an extra size of 0 nothing
    // remains and the loop does not run.
    FieldReader records(*fields.take(std::uint64_t(fields.left())));
    records.take(std::uint64_t(records.left()) - extra_size);
    while (!records.at_end()) {
        const auto record_size = records.vint();
        // Each record must hold at least one byte and end within the area, so the take below
        // succeeds and the loop always moves on.
        if (!record_size || *record_size == 0 || *record_size > std::uint64_t(records.left()))
            return here(QStringLiteral("a file header is malformed"));
        FieldReader record(*records.take(*record_size));
        // A type that cannot be read compares unequal to 0x01, so that record is passed over like
        // one of another kind.
        if (record.vint() == 0x01)
            return password_fault();
    }
    return std::nullopt;
}

VolumeResult Rar5Walk::read_end(FieldReader &fields) const
{
    const auto end_flags = fields.vint();
    if (!end_flags)
        return here(QStringLiteral("the end-of-archive header is malformed"));
    return VolumeEnd{true, bool(*end_flags & 0x0001)};
}

} // namespace

// A new walk for each volume starts again just past the signature; what must last across volumes,
// the entries and size_known, is kept in volume.walk.
VolumeResult walk_rar5_volume(const VolumeWalk &volume, const std::atomic_bool &stop)
{
    return Rar5Walk(volume).run(stop);
}

} // namespace set_check
