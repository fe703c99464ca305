#include "install/archive_set.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringBuilder>

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view rar4_signature{"Rar!\x1a\x07\x00", 7};
constexpr std::string_view rar5_signature{"Rar!\x1a\x07\x01\x00", 8};
constexpr std::string_view seven_zip_signature{"7z\xbc\xaf\x27\x1c", 6};
constexpr std::string_view zip_signature{"PK\x03\x04", 4};

// Larger headers are refused by the RAR5 notes themselves; a RAR4 header's
// size is a 16-bit field.
constexpr std::uint64_t max_rar5_header = 2 * 1024 * 1024;
// Far beyond any game, small enough that a hostile set cannot make the list
// of expected entries exhaust memory.
constexpr qsizetype max_entries = 1'000'000;
constexpr qint64 window_size = 64 * 1024;

// Reads stretches of one volume through a window, so that thousands of small
// headers cost a few reads.
class VolumeReader final {
public:
    explicit VolumeReader(const QString &path)
        : file(path)
    {}

    bool open() { return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    QString error() const { return file.errorString(); }
    std::uint64_t size() const { return std::uint64_t(file.size()); }

    // length bytes at offset, or nullopt when the file holds fewer.
    std::optional<QByteArrayView> read(std::uint64_t offset, std::uint64_t length)
    {
        if (offset > size() || length > size() - offset)
            return std::nullopt;
        if (offset < window_start || offset + length > window_start + std::uint64_t(window.size())) {
            const qint64 wanted = std::max<qint64>(qint64(length), window_size);
            if (!file.seek(qint64(offset)))
                return std::nullopt;
            window = file.read(std::min<qint64>(wanted, qint64(size() - offset)));
            window_start = offset;
            if (std::uint64_t(window.size()) < length)
                return std::nullopt;
        }
        return QByteArrayView(window).sliced(qsizetype(offset - window_start), qsizetype(length));
    }

private:
    QFile file;
    QByteArray window;
    std::uint64_t window_start = 0;
};

// Little-endian fields and RAR5's variable-length integers, never past the end.
class FieldReader final {
public:
    explicit FieldReader(QByteArrayView bytes)
        : bytes(bytes)
    {}

    bool at_end() const { return position >= bytes.size(); }
    qsizetype offset() const { return position; }
    qsizetype left() const { return bytes.size() - position; }

    std::optional<std::uint64_t> fixed(int width)
    {
        if (left() < width)
            return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i)
            value |= std::uint64_t(quint8(bytes[position + i])) << (8 * i);
        position += width;
        return value;
    }

    // Seven bits a byte, lowest first; the high bit says another follows.
    std::optional<std::uint64_t> vint()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_end())
                return std::nullopt;
            const quint8 byte = quint8(bytes[position++]);
            const std::uint64_t bits = byte & 0x7f;
            if (shift == 63 && bits > 1)
                return std::nullopt;
            value |= bits << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
        return std::nullopt;
    }

    std::optional<QByteArrayView> take(std::uint64_t length)
    {
        if (length > std::uint64_t(left()))
            return std::nullopt;
        const QByteArrayView piece = bytes.sliced(position, qsizetype(length));
        position += qsizetype(length);
        return piece;
    }

private:
    QByteArrayView bytes;
    qsizetype position = 0;
};

std::uint32_t crc_of(QByteArrayView bytes)
{
    return crc32_update(0, bytes.data(), std::size_t(bytes.size()));
}

QString file_name_of(const QString &path)
{
    return QFileInfo(path).fileName();
}

SetFault damaged(const QString &where, const QString &what)
{
    return {u"the archive is damaged in " % where % u" (" % what % u')'};
}

SetFault ends_early()
{
    return {QStringLiteral("the set ends early (its last volume says more volumes follow)")};
}

SetFault password_fault()
{
    return {QStringLiteral("password-protected archives are not supported")};
}

SetFault stopped_fault()
{
    return {QStringLiteral("the install was stopped")};
}

SetFault not_readable(const QString &path)
{
    return {file_name_of(path) % u" is not an archive this installer can read"};
}

// ---- Volume numbering ----

// A volume's place by its name: "x.part3.rar" or "x_part03.rar" count from
// 1; "x.rar" is the first of "x.r00", "x.r01"...; "x.7z.001" counts from 1.
struct VolumeName {
    QString stem;     // what every volume of the set shares before its number
    QString suffix;   // and after it
    int scheme = 0;   // which of the patterns above
    qint64 place = 0; // 0 for the first volume
    qsizetype digits = 0;

    bool same_set(const VolumeName &other) const
    {
        return scheme == other.scheme && stem == other.stem && suffix == other.suffix;
    }
};

constexpr int part_scheme = 1;
constexpr int old_rar_scheme = 2;
constexpr int numbered_scheme = 3;
constexpr int single_scheme = 4;

VolumeName volume_name(const QString &file_name)
{
    static const QRegularExpression part(QStringLiteral("^(.*part)(\\d{1,9})(\\.rar)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression old_first(QStringLiteral("^(.*)\\.rar$"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression old_next(QStringLiteral("^(.*)\\.r(\\d\\d)$"),
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression numbered(QStringLiteral("^(.*)\\.(\\d{3,9})$"));

    if (const auto match = part.match(file_name); match.hasMatch())
        return {match.captured(1), match.captured(3).toLower(), part_scheme,
                match.captured(2).toLongLong() - 1, match.capturedLength(2)};
    if (const auto match = old_first.match(file_name); match.hasMatch())
        return {match.captured(1), {}, old_rar_scheme, 0, 2};
    if (const auto match = old_next.match(file_name); match.hasMatch())
        return {match.captured(1), {}, old_rar_scheme, match.captured(2).toLongLong() + 1, 2};
    if (const auto match = numbered.match(file_name); match.hasMatch())
        return {match.captured(1),
                {},
                numbered_scheme,
                match.captured(2).toLongLong() - 1,
                match.capturedLength(2)};
    return {file_name, {}, single_scheme, 0, 0};
}

// The file name the volume at place would have, for a message.
QString name_at(const VolumeName &name, qint64 place)
{
    const auto number = [&name](qint64 value) {
        return QStringLiteral("%1").arg(value, int(name.digits), 10, QLatin1Char('0'));
    };
    switch (name.scheme) {
    case part_scheme:
        return name.stem % number(place + 1) % name.suffix;
    case old_rar_scheme:
        return place == 0 ? QString(name.stem % u".rar") : QString(name.stem % u".r" % number(place - 1));
    case numbered_scheme:
        return name.stem % u'.' % number(place + 1);
    default:
        return name.stem;
    }
}

std::variant<QList<QString>, SetFault> ordered_volumes(const QList<QString> &paths)
{
    if (paths.isEmpty())
        return SetFault{QStringLiteral("no archive volumes were given")};

    std::map<qint64, QString> by_place;
    VolumeName first;
    for (const QString &path : paths) {
        const VolumeName name = volume_name(file_name_of(path));
        if (by_place.empty())
            first = name;
        if ((name.scheme == single_scheme && paths.size() > 1) || !name.same_set(first))
            return SetFault{u"the parts do not form one archive set (" % file_name_of(paths.first()) %
                            u" and " % file_name_of(path) % u')'};
        const auto [at, added] = by_place.emplace(name.place, path);
        if (!added)
            return SetFault{u"the set holds volume " % QString::number(name.place + 1) % u" twice (" %
                            file_name_of(at->second) % u" and " % file_name_of(path) % u')'};
    }

    QList<QString> ordered;
    qint64 expected = 0;
    for (const auto &[place, path] : by_place) {
        if (place != expected)
            return SetFault{u"volume " % QString::number(expected + 1) % u" of the set (" %
                            name_at(volume_name(file_name_of(path)), expected) % u") is missing"};
        ordered.append(path);
        ++expected;
    }
    return ordered;
}

// ---- Header walks ----

// What the walk of one RAR set builds up across its volumes.
struct SetWalk {
    CheckedSet set;
    bool continuing = false; // the last entry goes on in the next volume
    bool size_known = true;
    std::uint64_t total = 0;

    std::optional<SetFault> add_piece(const QString &volume_name, qsizetype volume, bool split_before,
                                      bool split_after, ExpectedEntry header, std::uint64_t data_offset,
                                      std::uint64_t data_size, std::optional<std::uint32_t> crc)
    {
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
                if (total > UINT64_MAX - header.size)
                    total = UINT64_MAX;
                else
                    total += header.size;
            }
            set.entries.append(std::move(header));
        }
        ExpectedEntry &entry = set.entries.last();
        entry.ranges.append({volume, data_offset, data_size, split_after ? crc : std::nullopt});
        if (!split_after)
            entry.crc32 = crc;
        continuing = split_after;
        return std::nullopt;
    }
};

// How one volume's walk ended.
struct VolumeEnd {
    bool saw_end = false;
    bool more_volumes = false;
};

QString at_byte(std::uint64_t offset)
{
    return u"at byte " % QString::number(offset);
}

using VolumeResult = std::variant<VolumeEnd, SetFault>;

// RAR5: after the signature, blocks of CRC32, header size (vint), then the
// header and its data area.
VolumeResult walk_rar5_volume(VolumeReader &reader, const QString &name, qsizetype index, qsizetype count,
                              SetWalk &walk, const std::atomic_bool &stop)
{
    std::uint64_t position = rar5_signature.size();
    bool saw_main = false;
    while (position < reader.size()) {
        if (stop.load(std::memory_order_relaxed))
            return stopped_fault();
        const auto head = reader.read(position, std::min<std::uint64_t>(4 + 10, reader.size() - position));
        if (!head || head->size() < 5)
            return damaged(name, u"a header is cut off " % at_byte(position));
        FieldReader prefix(*head);
        const std::uint32_t stored_crc = std::uint32_t(*prefix.fixed(4));
        const auto header_size = prefix.vint();
        if (!header_size || *header_size == 0 || *header_size > max_rar5_header)
            return damaged(name, u"a header has no valid size " % at_byte(position));
        const std::uint64_t size_field = std::uint64_t(prefix.offset()) - 4;
        const std::uint64_t header_end = position + 4 + size_field + *header_size;
        const auto whole = reader.read(position + 4, size_field + *header_size);
        if (!whole)
            return damaged(name, u"a header runs past the end of the file " % at_byte(position));
        if (crc_of(*whole) != stored_crc)
            return damaged(name, u"a header's checksum does not match " % at_byte(position));

        FieldReader fields(whole->sliced(qsizetype(size_field)));
        const auto type = fields.vint();
        const auto flags = fields.vint();
        if (!type || !flags)
            return damaged(name, u"a header is malformed " % at_byte(position));
        std::uint64_t extra_size = 0;
        std::uint64_t data_size = 0;
        if (*flags & 0x0001) {
            const auto value = fields.vint();
            if (!value || *value > std::uint64_t(*header_size))
                return damaged(name, u"a header is malformed " % at_byte(position));
            extra_size = *value;
        }
        if (*flags & 0x0002) {
            const auto value = fields.vint();
            if (!value)
                return damaged(name, u"a header is malformed " % at_byte(position));
            data_size = *value;
        }
        const bool data_fits = data_size <= reader.size() - header_end;
        // An archive encryption header stands before the main header; every
        // header after it is encrypted.
        if (*type == 4)
            return password_fault();
        if (!saw_main && *type != 1)
            return damaged(name, QStringLiteral("it does not begin with an archive header"));

        switch (*type) {
        case 1: { // main archive header
            const auto archive_flags = fields.vint();
            if (!archive_flags || saw_main)
                return damaged(name, u"a header is malformed " % at_byte(position));
            saw_main = true;
            const bool volume = *archive_flags & 0x0001;
            std::uint64_t number = 0;
            if (*archive_flags & 0x0002) {
                const auto value = fields.vint();
                if (!value)
                    return damaged(name, u"a header is malformed " % at_byte(position));
                number = *value;
            }
            if (count > 1 && !volume)
                return damaged(name, QStringLiteral("it is a whole archive, not a volume of a set"));
            if (number != std::uint64_t(index))
                return damaged(name, u"it says it is volume " % QString::number(number + 1) %
                                         u" of its set, not volume " % QString::number(index + 1));
            break;
        }
        case 2: { // file header
            const auto file_flags = fields.vint();
            const auto unpacked = fields.vint();
            const auto attributes = fields.vint();
            if (!file_flags || !unpacked || !attributes)
                return damaged(name, u"a file header is malformed " % at_byte(position));
            if ((*file_flags & 0x0002) && !fields.fixed(4))
                return damaged(name, u"a file header is malformed " % at_byte(position));
            std::optional<std::uint32_t> crc;
            if (*file_flags & 0x0004) {
                const auto value = fields.fixed(4);
                if (!value)
                    return damaged(name, u"a file header is malformed " % at_byte(position));
                crc = std::uint32_t(*value);
            }
            const auto compression = fields.vint();
            const auto host = fields.vint();
            const auto name_length = fields.vint();
            if (!compression || !host || !name_length)
                return damaged(name, u"a file header is malformed " % at_byte(position));
            const auto entry_name = fields.take(*name_length);
            if (!entry_name || extra_size > std::uint64_t(fields.left()))
                return damaged(name, u"a file header is malformed " % at_byte(position));
            // The extra area ends the header; a record of type 1 says the file is encrypted.
            FieldReader records(*fields.take(std::uint64_t(fields.left())));
            records.take(std::uint64_t(records.left()) - extra_size);
            while (!records.at_end()) {
                const auto record_size = records.vint();
                if (!record_size || *record_size == 0 || *record_size > std::uint64_t(records.left()))
                    return damaged(name, u"a file header is malformed " % at_byte(position));
                FieldReader record(*records.take(*record_size));
                if (record.vint() == 0x01)
                    return password_fault();
            }
            ExpectedEntry entry;
            entry.name = QString::fromUtf8(*entry_name);
            if (!data_fits)
                return damaged(name, u"the data of " % entry.name % u" runs past the end of the file");
            entry.is_directory = *file_flags & 0x0001;
            entry.stored = ((*compression >> 7) & 0x7) == 0;
            entry.size = *unpacked;
            if (*file_flags & 0x0008)
                walk.size_known = false;
            if (auto fault = walk.add_piece(name, index, *flags & 0x0008, *flags & 0x0010, std::move(entry),
                                            header_end, data_size, crc))
                return *fault;
            break;
        }
        case 5: { // end of archive
            const auto end_flags = fields.vint();
            if (!end_flags)
                return damaged(name, u"the end-of-archive header is malformed " % at_byte(position));
            return VolumeEnd{true, bool(*end_flags & 0x0001)};
        }
        default: // service headers and any later kind: skipped with their data
            break;
        }
        if (!data_fits)
            return damaged(name, u"the data after the header " % at_byte(position) %
                                     u" runs past the end of the file");
        position = header_end + data_size;
    }
    return VolumeEnd{};
}

// RAR4: 7-byte block heads (CRC16, type, flags, size), ADD_SIZE of data
// after the head when flag 0x8000 is set.
VolumeResult walk_rar4_volume(VolumeReader &reader, const QString &name, qsizetype index, qsizetype count,
                              SetWalk &walk, const std::atomic_bool &stop)
{
    std::uint64_t position = rar4_signature.size();
    bool saw_main = false;
    while (position < reader.size()) {
        if (stop.load(std::memory_order_relaxed))
            return stopped_fault();
        const auto head = reader.read(position, 7);
        if (!head)
            return damaged(name, u"a header is cut off " % at_byte(position));
        FieldReader prefix(*head);
        const auto stored_crc = *prefix.fixed(2);
        const auto type = *prefix.fixed(1);
        const auto flags = *prefix.fixed(2);
        const auto head_size = *prefix.fixed(2);
        const bool file_like = type == 0x74 || type == 0x7a;
        if (head_size < 7 || (((flags & 0x8000) || file_like) && head_size < 11))
            return damaged(name, u"a header has no valid size " % at_byte(position));
        const auto whole = reader.read(position, head_size);
        if (!whole)
            return damaged(name, u"a header runs past the end of the file " % at_byte(position));
        const bool checked = type == 0x73 || type == 0x74 || type == 0x7a || type == 0x7b;
        if (checked && (crc_of(whole->sliced(2)) & 0xffff) != stored_crc)
            return damaged(name, u"a header's checksum does not match " % at_byte(position));
        FieldReader fields(whole->sliced(7));
        std::uint64_t data_size = 0;
        if ((flags & 0x8000) || file_like)
            data_size = *fields.fixed(4);
        if (!saw_main && type != 0x73)
            return damaged(name, QStringLiteral("it does not begin with an archive header"));

        switch (type) {
        case 0x73: { // main archive header
            if (saw_main)
                return damaged(name, u"a header is malformed " % at_byte(position));
            saw_main = true;
            if (flags & 0x0080)
                return password_fault();
            if (count > 1 && !(flags & 0x0001))
                return damaged(name, QStringLiteral("it is a whole archive, not a volume of a set"));
            if (index > 0 && (flags & 0x0100))
                return damaged(name, u"it says it is the first volume of its set, not volume " %
                                         QString::number(index + 1));
            break;
        }
        case 0x74:
        case 0x7a: { // file header, and service blocks with the same layout
            const auto unpacked = fields.fixed(4);
            const auto host = fields.fixed(1);
            const auto crc = fields.fixed(4);
            const bool fixed_ok = unpacked && host && crc && fields.fixed(4) && fields.fixed(1);
            const auto method = fields.fixed(1);
            const auto name_size = fields.fixed(2);
            const auto attributes = fields.fixed(4);
            if (!fixed_ok || !method || !name_size || !attributes)
                return damaged(name, u"a file header is malformed " % at_byte(position));
            std::uint64_t unpacked_size = *unpacked;
            if (flags & 0x0100) {
                const auto high_packed = fields.fixed(4);
                const auto high_unpacked = fields.fixed(4);
                if (!high_packed || !high_unpacked)
                    return damaged(name, u"a file header is malformed " % at_byte(position));
                data_size |= *high_packed << 32;
                unpacked_size |= *high_unpacked << 32;
            }
            const auto raw_name = fields.take(*name_size);
            if (!raw_name)
                return damaged(name, u"a file header is malformed " % at_byte(position));
            if (data_size > reader.size() - position - head_size)
                return damaged(name, u"the data of " % QString::fromUtf8(*raw_name) %
                                         u" runs past the end of the file");
            if (type == 0x7a)
                break;
            if (flags & 0x0004)
                return password_fault();
            ExpectedEntry entry;
            // With the Unicode flag, a zero byte parts a plain name from an
            // encoded one; the plain one is kept. Without a zero the name is UTF-8.
            const qsizetype zero = raw_name->indexOf('\0');
            entry.name = QString::fromUtf8(zero >= 0 ? raw_name->first(zero) : *raw_name);
            entry.is_directory = (flags & 0x00e0) == 0x00e0;
            entry.stored = *method == 0x30;
            entry.size = unpacked_size;
            if (auto fault = walk.add_piece(name, index, flags & 0x0001, flags & 0x0002, std::move(entry),
                                            position + head_size, data_size, std::uint32_t(*crc)))
                return *fault;
            break;
        }
        case 0x7b: // end of archive
            return VolumeEnd{true, bool(flags & 0x0001)};
        default:
            break;
        }
        if (data_size > reader.size() - position - head_size)
            return damaged(name, u"the data after the header " % at_byte(position) %
                                     u" runs past the end of the file");
        position += head_size + data_size;
    }
    return VolumeEnd{};
}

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
        const VolumeResult result = kind == ArchiveKind::rar5
                                        ? walk_rar5_volume(reader, name, index, volumes.size(), walk, stop)
                                        : walk_rar4_volume(reader, name, index, volumes.size(), walk, stop);
        if (const auto *fault = std::get_if<SetFault>(&result))
            return *fault;
        const VolumeEnd end = std::get<VolumeEnd>(result);
        const bool last = index == volumes.size() - 1;
        if (last && (!end.saw_end || end.more_volumes || walk.continuing))
            return ends_early();
        if (!last && !end.saw_end)
            return damaged(name, QStringLiteral("it has no end-of-archive header"));
        if (!last && !end.more_volumes)
            return SetFault{file_name_of(volumes.at(index + 1)) % u" does not belong to the set: " % name %
                            u" says it is the last volume"};
    }
    if (walk.size_known)
        walk.set.declared_total = walk.total;
    return walk.set;
}

// A 7z set's start header records where its last header ends, so a set cut
// short shows by its size.
std::optional<SetFault> check_seven_zip_length(const QString &first, std::uint64_t set_bytes)
{
    VolumeReader reader(first);
    if (!reader.open())
        return SetFault{file_name_of(first) % u" cannot be read (" % reader.error() % u')'};
    const auto start = reader.read(0, 32);
    if (!start)
        return damaged(file_name_of(first), QStringLiteral("its start header is cut off"));
    FieldReader fields(start->sliced(8));
    const auto crc = fields.fixed(4);
    if (crc_of(start->sliced(12, 20)) != *crc)
        return damaged(file_name_of(first), QStringLiteral("its start header's checksum does not match"));
    const std::uint64_t offset = *fields.fixed(8);
    const std::uint64_t size = *fields.fixed(8);
    if (offset > UINT64_MAX - 32 - size)
        return damaged(file_name_of(first), QStringLiteral("its start header is malformed"));
    const std::uint64_t declared = 32 + offset + size;
    if (set_bytes < declared)
        return SetFault{u"the set ends early (" % QString::number(set_bytes) % u" of " %
                        QString::number(declared) % u" bytes)"};
    return std::nullopt;
}

// 7z and zip sets record their entries' sizes in their own headers, which
// libarchive lists without reading data: the declared total, and whether any
// entry is encrypted. A set it cannot list through is damaged.
std::optional<SetFault> list_entries(CheckedSet &set, const std::atomic_bool &stop)
{
    const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                        &archive_read_free);
    if (!reader)
        return SetFault{QStringLiteral("the archive reader could not be started")};
    archive_read_support_format_7zip(reader.get());
    archive_read_support_format_zip(reader.get());
    std::vector<QByteArray> names;
    for (const QString &volume : std::as_const(set.volumes))
        names.push_back(QFile::encodeName(volume));
    std::vector<const char *> name_pointers;
    for (const QByteArray &name : names)
        name_pointers.push_back(name.constData());
    name_pointers.push_back(nullptr);

    const QString first = file_name_of(set.volumes.first());
    const auto failure = [&reader, &first]() -> SetFault {
        if (archive_read_has_encrypted_entries(reader.get()) > 0)
            return password_fault();
        const char *message = archive_error_string(reader.get());
        return damaged(first, message ? QString::fromUtf8(message) : QStringLiteral("it cannot be listed"));
    };
    constexpr std::size_t block = 1024 * 1024;
    if (archive_read_open_filenames(reader.get(), name_pointers.data(), block) != ARCHIVE_OK)
        return failure();

    std::uint64_t total = 0;
    bool known = true;
    archive_entry *entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK ||
           status == ARCHIVE_WARN) {
        if (stop.load(std::memory_order_relaxed))
            return stopped_fault();
        if (archive_entry_is_encrypted(entry))
            return password_fault();
        if (archive_entry_filetype(entry) != AE_IFREG)
            continue;
        if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
            known = false;
        else
            total = std::uint64_t(archive_entry_size(entry)) > UINT64_MAX - total
                        ? UINT64_MAX
                        : total + std::uint64_t(archive_entry_size(entry));
    }
    if (status != ARCHIVE_EOF)
        return failure();
    if (known)
        set.declared_total = total;
    return std::nullopt;
}

} // namespace

std::uint32_t crc32_update(std::uint32_t crc, const char *data, std::size_t size)
{
    // The same CRC32 as zlib's, folded with carry-less multiplies: about
    // four times zlib's speed, so checking a set costs little beside the
    // reader's own work.
    return ::crc32_gzip_refl(crc, reinterpret_cast<const unsigned char *>(data), size);
}

std::optional<ArchiveKind> archive_kind(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray start = file.read(8);
    const auto begins = [&start](std::string_view signature) {
        return start.startsWith(QByteArrayView(signature.data(), qsizetype(signature.size())));
    };
    if (begins(rar5_signature))
        return ArchiveKind::rar5;
    if (begins(rar4_signature))
        return ArchiveKind::rar4;
    if (begins(seven_zip_signature))
        return ArchiveKind::seven_zip;
    if (begins(zip_signature))
        return ArchiveKind::zip;
    return std::nullopt;
}

std::variant<CheckedSet, SetFault> check_archive_set(QList<QString> volumes, const std::atomic_bool &stop)
{
    auto ordered = ordered_volumes(volumes);
    if (auto *fault = std::get_if<SetFault>(&ordered))
        return *fault;
    volumes = std::get<QList<QString>>(std::move(ordered));

    const std::optional<ArchiveKind> kind = archive_kind(volumes.first());
    if (!kind)
        return not_readable(volumes.first());
    if (*kind == ArchiveKind::rar4 || *kind == ArchiveKind::rar5)
        return check_rar_set(*kind, volumes, stop);

    // 7z and zip volumes are one archive cut in pieces: only the first
    // begins with a signature.
    CheckedSet set;
    set.kind = *kind;
    set.volumes = volumes;
    for (const QString &path : volumes) {
        const QFileInfo info(path);
        if (!info.isFile())
            return SetFault{info.fileName() % u" cannot be read (it is not a file)"};
        set.volume_bytes += std::uint64_t(info.size());
    }
    if (*kind == ArchiveKind::seven_zip) {
        if (auto fault = check_seven_zip_length(volumes.first(), set.volume_bytes))
            return *fault;
    }
    if (auto fault = list_entries(set, stop))
        return *fault;
    return set;
}
