// The walk over one RAR4 volume's headers: 7-byte block heads (a CRC16, the
// type, flags and size), with ADD_SIZE bytes of data after the head when
// flag 0x8000 is set.

#include "install/header_fields.h"
#include "install/rar_walk.h"
#include "install/set_faults.h"

#include <QStringBuilder>

namespace set_check {

namespace {

// A block's head and the fields after it.
struct Rar4Block {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t head_size = 0;
    // Stays 0 for a block without a data area. For file and service blocks read_file may add the
    // high 32 bits, so the value is final only after that call.
    std::uint64_t data_size = 0;
    // The fields after the head; valid until the volume is read again.
    FieldReader fields{QByteArrayView()};
};

// Walks one volume block by block. run() alone moves position; read_block and the read_ methods
// work on the block that starts there, so here() can name its offset in a fault.
class Rar4Walk final {
public:
    explicit Rar4Walk(const VolumeWalk &volume)
        : volume(volume)
    {}

    VolumeResult run(const std::atomic_bool &stop);

private:
    std::variant<Rar4Block, SetFault> read_block();
    std::optional<SetFault> read_main(const Rar4Block &block);
    std::optional<SetFault> read_file(Rar4Block &block);
    // what, followed by where the block starts.
    SetFault here(const QString &what) const { return damaged(volume.name, what % u' ' % at_byte(position)); }

    const VolumeWalk &volume;
    std::uint64_t position = rar4_signature.size();
    bool saw_main = false;
};

// Each pass reads one block, handles it by type and steps over its data. read_block refuses a head
// size below 7, so position grows on every pass and the loop ends.
VolumeResult Rar4Walk::run(const std::atomic_bool &stop)
{
    while (position < volume.reader.size()) {
        if (stop.load(std::memory_order_relaxed))
            return stopped_fault();
        auto read = read_block();
        if (const auto *fault = std::get_if<SetFault>(&read))
            return *fault;
        Rar4Block &block = std::get<Rar4Block>(read);
        if (!saw_main && block.type != 0x73)
            return damaged(volume.name, QStringLiteral("it does not begin with an archive header"));

        std::optional<SetFault> fault;
        switch (block.type) {
        case 0x73: // main archive header
            fault = read_main(block);
            break;
        case 0x74:
        case 0x7a: // file header, and service blocks with the same layout
            fault = read_file(block);
            break;
        case 0x7b: // end of archive
            // The walk ends here, whatever bytes follow; bit 0x0001 of the block's flags is handed
            // on in the result.
            return VolumeEnd{true, bool(block.flags & 0x0001)};
        default:
            break;
        }
        if (fault)
            return *fault;
        // Tested after the switch because read_file may have raised data_size. The subtraction
        // cannot wrap: read_block has already read the whole header, so position + head_size lies
        // within the file.
        if (block.data_size > volume.reader.size() - position - block.head_size)
            return damaged(volume.name, u"the data after the header " % at_byte(position) %
                                            u" runs past the end of the file");
        position += block.head_size + block.data_size;
    }
    // The blocks ended exactly at the end of the file without an end block, which is no fault
    // here.
    return VolumeEnd{};
}

std::variant<Rar4Block, SetFault> Rar4Walk::read_block()
{
    const auto head = volume.reader.read(position, 7);
    if (!head)
        return here(QStringLiteral("a header is cut off"));
    FieldReader prefix(*head);
    // The four fields take 2 + 1 + 2 + 2 = 7 bytes, just what was read, so none of them needs a
    // test.
    const auto stored_crc = *prefix.fixed(2);
    Rar4Block block;
    block.type = *prefix.fixed(1);
    block.flags = *prefix.fixed(2);
    block.head_size = *prefix.fixed(2);
    const bool file_like = block.type == 0x74 || block.type == 0x7a;
    // File and service blocks are read as having a data size even when flag 0x8000 is clear.
    const bool has_data = (block.flags & 0x8000) || file_like;
    // 11 is the 7-byte head plus the 4-byte data size. This minimum is what lets sliced(7) and the
    // untested fixed(4) below succeed.
    if (block.head_size < 7 || (has_data && block.head_size < 11))
        return here(QStringLiteral("a header has no valid size"));
    const auto whole = volume.reader.read(position, block.head_size);
    if (!whole)
        return here(QStringLiteral("a header runs past the end of the file"));
    // The checksum is compared only for these types; other blocks are stepped over by their sizes
    // alone. It covers the header from its third byte on, past the checksum itself, and only the
    // low 16 bits of the CRC32 count.
    const bool checked = block.type == 0x73 || file_like || block.type == 0x7b;
    if (checked && (crc_of(whole->sliced(2)) & 0xffff) != stored_crc)
        return here(QStringLiteral("a header's checksum does not match"));
    block.fields = FieldReader(whole->sliced(7));
    if (has_data)
        block.data_size = *block.fields.fixed(4);
    return block;
}

std::optional<SetFault> Rar4Walk::read_main(const Rar4Block &block)
{
    if (saw_main)
        return here(QStringLiteral("a header is malformed"));
    saw_main = true;
    if (block.flags & 0x0080)
        return password_fault();
    if (volume.count > 1 && !(block.flags & 0x0001))
        return damaged(volume.name, QStringLiteral("it is a whole archive, not a volume of a set"));
    // Only a later volume that carries the flag is refused; a first volume without it passes. At
    // index 2 the message says "not volume 3".
    if (volume.index > 0 && (block.flags & 0x0100))
        return damaged(volume.name, u"it says it is the first volume of its set, not volume " %
                                        QString::number(volume.index + 1));
    return std::nullopt;
}

// Reads the fields strictly in file order, as each one's place depends on those before it. A
// service block is read only far enough to learn its full data size; a file block goes on to
// volume.walk as a piece of an entry.
std::optional<SetFault> Rar4Walk::read_file(Rar4Block &block)
{
    FieldReader &fields = block.fields;
    const auto unpacked = fields.fixed(4);
    const auto host = fields.fixed(1);
    const auto crc = fields.fixed(4);
    // The last two calls only step over fields. If an earlier one failed they are not made, but
    // then fixed_ok is false and the values read below are dropped.
    const bool fixed_ok = unpacked && host && crc && fields.fixed(4) && fields.fixed(1);
    const auto method = fields.fixed(1);
    const auto name_size = fields.fixed(2);
    const auto attributes = fields.fixed(4);
    if (!fixed_ok || !method || !name_size || !attributes)
        return here(QStringLiteral("a file header is malformed"));
    std::uint64_t unpacked_size = *unpacked;
    if (block.flags & 0x0100) {
        const auto high_packed = fields.fixed(4);
        const auto high_unpacked = fields.fixed(4);
        if (!high_packed || !high_unpacked)
            return here(QStringLiteral("a file header is malformed"));
        // Written into the caller's block, so that run() steps over the full size: a high part of
        // 1 and a low part of 0x10 give 0x100000010.
        block.data_size |= *high_packed << 32;
        unpacked_size |= *high_unpacked << 32;
    }
    const auto raw_name = fields.take(*name_size);
    if (!raw_name)
        return here(QStringLiteral("a file header is malformed"));
    // run() makes the same test later, but here the fault can name the entry, and add_piece gets
    // no range past the end of the file.
    if (block.data_size > volume.reader.size() - position - block.head_size)
        return damaged(volume.name,
                       u"the data of " % QString::fromUtf8(*raw_name) % u" runs past the end of the file");
    if (block.type == 0x7a)
        return std::nullopt;
    if (block.flags & 0x0004)
        return password_fault();
    ExpectedEntry entry;
    // With the Unicode flag, a zero byte parts a plain name from an encoded
    // one; the plain one is kept. Without a zero the name is UTF-8.
    const qsizetype zero = raw_name->indexOf('\0');
    entry.name = QString::fromUtf8(zero >= 0 ? raw_name->first(zero) : *raw_name);
    // All three bits must be set; 0x00c0 alone is not a directory.
    entry.is_directory = (block.flags & 0x00e0) == 0x00e0;
    entry.stored = *method == 0x30;
    entry.size = unpacked_size;
    return volume.walk.add_piece(volume.name, volume.index, block.flags & 0x0001, block.flags & 0x0002,
                                 std::move(entry), position + block.head_size, block.data_size,
                                 std::uint32_t(*crc));
}

} // namespace

// Each volume gets a fresh walk, so position and saw_main start over; the entries gathered across
// volumes live in volume.walk.
VolumeResult walk_rar4_volume(const VolumeWalk &volume, const std::atomic_bool &stop)
{
    return Rar4Walk(volume).run(stop);
}

} // namespace set_check
