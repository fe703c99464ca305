// The check of an archive set before it is unpacked: its kind by its first
// bytes, its volumes put in order, then the RAR header walk, or for 7z and
// zip sets their length and listing; and the CRC32 both RAR formats record.

#include "install/archive_set.h"

#include "install/header_fields.h"
#include "install/rar_walk.h"
#include "install/set_faults.h"
#include "install/volume_order.h"

#include <QFile>
#include <QFileInfo>
#include <QStringBuilder>

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/crc.h>

#include <memory>
#include <string_view>
#include <vector>

namespace set_check {

namespace {

constexpr std::string_view seven_zip_signature{"7z\xbc\xaf\x27\x1c", 6};
constexpr std::string_view zip_signature{"PK\x03\x04", 4};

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

} // namespace set_check

std::uint32_t crc32_update(std::uint32_t crc, const char *data, std::size_t size)
{
    // The same CRC32 as zlib's, folded with carry-less multiplies: about
    // four times zlib's speed, so checking a set costs little beside the
    // reader's own work.
    return ::crc32_gzip_refl(crc, reinterpret_cast<const unsigned char *>(data), size);
}

std::optional<ArchiveKind> archive_kind(const QString &path)
{
    using namespace set_check;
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
    using namespace set_check;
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
