/*
 * Unpacks a checked set through libarchive into an already open folder and holds each entry
 * against the set's own record of it. unpack_set builds one Unpacker, whose run opens the archive
 * and passes each header to unpack_entry, which makes a folder, a link or a file. File bytes come
 * from copy_stored, straight from the volumes, or from copy_data, out of libarchive's blocks; both
 * write through an EntryWriter and advance the same progress. The one SetReader serves libarchive
 * and copy_stored alike and carries the range states that check_ranges tests after a file. Entries
 * must arrive in the order of the set's list, because the matching only moves forward. Faults and
 * a stop leave as exceptions.
 */
#include "install/unpacker.h"

#include "base/error.h"
#include "install/confined_paths.h"
#include "install/entry_writer.h"
#include "install/packed_crc.h"
#include "install/stored_copy.h"
#include "install/unpack_faults.h"
#include "install/volume_stream.h"

#include <QList>
#include <QStringBuilder>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace unpack {

namespace {

// Lets unique_ptr release the handle with libarchive's own function on every way out, exceptions
// included.
struct ArchiveFree {
    void operator()(archive *reader) const { archive_read_free(reader); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Brings names from the set's headers and from libarchive to one form before they are compared:
// "data\sub/" and "data/sub" both become "data/sub". It serves for matching only, not for paths on
// disk.
QString comparable_name(QString name)
{
    name.replace(u'\\', u'/');
    while (name.endsWith(u'/'))
        name.chop(1);
    return name;
}

// Holds the state of a single unpacking. The set, the stop flag and on_progress are kept by
// reference or pointer, so they must outlive the object.
class Unpacker {
public:
    Unpacker(const CheckedSet &set, int folder_fd, const std::atomic_bool &stop,
             const std::function<void(const UnpackProgress &)> &on_progress)
        : set(set)
        , folder_fd(folder_fd)
        , on_progress(on_progress)
    {
        reader.set = &set;
        reader.stop = &stop;
        // Comes after reader.set is filled in, as the reader is all this call is given to find the
        // set by.
        build_range_states(reader);
    }

    UnpackOutcome run();

private:
    void open_archive();
    void check_not_stopped() const
    {
        if (reader.stop->load(std::memory_order_relaxed))
            throw UnpackStopped{};
    }
    [[noreturn]] void fail_reading(const QString &where)
    {
        // Stop is looked at first, because a read broken off by a stop also comes back as a
        // failure and would otherwise be reported as a damaged archive.
        if (reader.stopped || reader.stop->load())
            throw UnpackStopped{};
        const char *message = archive_error_string(handle.get());
        throw Error(damaged(where, message ? QString::fromUtf8(message) : QStringLiteral("unreadable")));
    }
    void report(const QString &entry)
    {
        progress.volume_bytes_read = reader.consumed;
        progress.entry = entry;
        on_progress(progress);
    }
    // The set's record of the entry, searched from where the last one was.
    std::optional<qsizetype> expected_index(const QString &name);
    void unpack_entry(archive_entry *entry);
    void make_hard_link(const char *target, const QList<QByteArray> &parts, const QString &shown);
    void make_symlink(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown);
    void write_file(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown,
                    std::optional<qsizetype> expected);
    FileDescriptor create_file(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown);
    // Writes the entry's data blocks as the reader hands them over, never past
    // declared; returns the file's length, and with unpacked_crc the CRC32 of
    // its bytes.
    std::uint64_t copy_data(EntryWriter &writer, const QString &shown, std::optional<std::uint64_t> declared,
                            std::uint32_t *unpacked_crc);

    const CheckedSet &set;
    const int folder_fd;
    const std::function<void(const UnpackProgress &)> &on_progress;
    SetReader reader;
    // Declared after reader and so destroyed before it: freeing the handle also closes the
    // archive, which was attached to that reader.
    ArchivePtr handle;
    // Where the next search in set.entries starts: one past the last match.
    qsizetype next_expected = 0;
    // One flag per entry of the set, raised by expected_index; run reads them at the end to find
    // entries that never came.
    std::vector<bool> seen;
    UnpackProgress progress;
    UnpackOutcome outcome;
};

void Unpacker::open_archive()
{
    handle.reset(archive_read_new());
    if (!handle)
        throw Error(QStringLiteral("out of memory"));
    archive *a = handle.get();
    // Only the format of the set's kind is enabled, so libarchive cannot take the volumes for
    // another kind than the one that was checked.
    switch (set.kind) {
    case ArchiveKind::rar4:
        archive_read_support_format_rar(a);
        break;
    case ArchiveKind::rar5:
        archive_read_support_format_rar5(a);
        break;
    case ArchiveKind::seven_zip:
        archive_read_support_format_7zip(a);
        break;
    case ArchiveKind::zip:
        archive_read_support_format_zip(a);
        break;
    }
    // The volumes have to be attached before archive_read_open1, which may already read from them.
    attach_volumes(a, reader);
    if (archive_read_open1(a) != ARCHIVE_OK)
        fail_reading(file_name_of(set.volumes.front()));
}

// Returns the outcome only when the archive reached its end and every listed entry that is not a
// folder was met. Files written before a fault are not removed here.
UnpackOutcome Unpacker::run()
{
    if (set.volumes.isEmpty())
        throw Error(QStringLiteral("the set has no volumes"));
    seen.assign(std::size_t(set.entries.size()), false);
    open_archive();
    // Until the first header is read there is no entry to name, so a fault there names the first
    // volume.
    QString last_entry = file_name_of(set.volumes.front());
    for (;;) {
        check_not_stopped();
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // libarchive's codes fall with severity, so a mere warning still goes on to unpack the
        // entry, while a failed or fatal status ends the run.
        if (status < ARCHIVE_WARN)
            fail_reading(last_entry);
        // The archive-wide call returns a negative number when it cannot tell, hence the test for
        // more than 0.
        if (archive_entry_is_encrypted(entry) || archive_read_has_encrypted_entries(handle.get()) > 0)
            throw Error(QStringLiteral("password-protected archives are not supported"));
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const char *raw = utf8 ? utf8 : archive_entry_pathname(entry);
        last_entry = shown_entry_name(raw ? QByteArrayView(raw) : QByteArrayView());
        unpack_entry(entry);
    }
    // A set that ends before an entry its headers list (the reader can take
    // a cut set for a whole one).
    for (qsizetype i = 0; i < set.entries.size(); ++i) {
        const ExpectedEntry &expected = set.entries.at(i);
        // Folders are exempt: one that never arrived loses no file data. An unseen file counts as
        // damage even if its size is 0.
        if (!seen[std::size_t(i)] && !expected.is_directory)
            throw Error(damaged(expected.name, u"0 of " % QString::number(expected.size) % u" bytes"));
    }
    // A last report, because reading up to the archive's end can raise the volume bytes after the
    // last block was reported.
    report(last_entry);
    return outcome;
}

// Searches forward only. Two entries of the same name thus match two successive records, records
// passed over stay unseen, and an entry that comes too late finds nothing. With an empty list the
// result is also nothing, which unpack_entry tells apart by testing the list itself.
std::optional<qsizetype> Unpacker::expected_index(const QString &name)
{
    if (set.entries.isEmpty())
        return std::nullopt;
    const QString wanted = comparable_name(name);
    for (qsizetype i = next_expected; i < set.entries.size(); ++i) {
        if (comparable_name(set.entries.at(i).name) == wanted) {
            next_expected = i + 1;
            seen[std::size_t(i)] = true;
            return i;
        }
    }
    return std::nullopt;
}

// The order of the cases matters. Hard links are sorted out before the file type is looked at, and
// folders before the test for empty parts, since a folder entry may name the target folder itself
// while a file or symlink needs a last part.
void Unpacker::unpack_entry(archive_entry *entry)
{
    const char *utf8 = archive_entry_pathname_utf8(entry);
    const QByteArray raw(utf8 ? utf8 : archive_entry_pathname(entry));
    const QString shown = shown_entry_name(raw);
    report(shown);
    const QList<QByteArray> parts = path_parts(raw, shown);
    const std::optional<qsizetype> expected = expected_index(QString::fromUtf8(raw));
    // A set without listed entries has nothing to compare with, so there an unmatched entry is let
    // through and unpacked without a record.
    if (!set.entries.isEmpty() && !expected)
        throw Error(damaged(shown, QStringLiteral("not in the set's headers")));

    if (const char *hard_link = archive_entry_hardlink(entry)) {
        make_hard_link(hard_link, parts, shown);
        return;
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        // All parts are folders here; the file and link cases pass one less, as their last part is
        // the name to create.
        open_folders(folder_fd, parts, parts.size(), true, shown);
        return;
    }
    if (parts.isEmpty())
        throw Error(outside(shown));
    if (type == AE_IFLNK) {
        make_symlink(entry, parts, shown);
        return;
    }
    // Some writers record no type for a plain file.
    if (type != AE_IFREG && type != 0)
        throw Error(outside(shown));
    write_file(entry, parts, shown, expected);
}

// The link's target is a path within the set, so it goes through path_parts like the entry's own
// name. The target has to be on disk already, which means its entry must come earlier in the
// archive.
void Unpacker::make_hard_link(const char *hard_link, const QList<QByteArray> &parts, const QString &shown)
{
    const QList<QByteArray> target = path_parts(QByteArray(hard_link), shown);
    if (target.isEmpty() || parts.isEmpty())
        throw Error(outside(shown));
    const FileDescriptor target_folder = open_folders(folder_fd, target, target.size() - 1, false, shown);
    const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
    // linkat fails on a name that exists, so the name is cleared first. Its flags of 0 mean that a
    // symlink as the target's last part is linked itself, not followed.
    clear_name(folder.get(), parts.last().constData(), shown);
    if (::linkat(target_folder.get(), target.last().constData(), folder.get(), parts.last().constData(), 0) !=
        0)
        throw Error(system_error(u"cannot link " % shown, errno));
    ++outcome.files;
}

void Unpacker::make_symlink(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown)
{
    const char *link_utf8 = archive_entry_symlink_utf8(entry);
    const QByteArray target(link_utf8 ? link_utf8 : archive_entry_symlink(entry));
    // The second argument is the number of folders above the link: 2 for "a/b/link". The check
    // comes before anything is created, because symlinkat stores any text without looking at it.
    check_link_target(target, parts.size() - 1, shown);
    const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
    clear_name(folder.get(), parts.last().constData(), shown);
    if (::symlinkat(target.constData(), folder.get(), parts.last().constData()) != 0)
        throw Error(system_error(u"cannot link " % shown, errno));
    ++outcome.files;
}

// Creates the file, fills it by one of two ways, then checks length and CRC32s. The checks need
// the whole content, so a file that fails them is already on disk when the error is thrown.
void Unpacker::write_file(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown,
                          std::optional<qsizetype> expected)
{
    const ExpectedEntry *record = expected ? &set.entries.at(*expected) : nullptr;
    std::optional<std::uint64_t> declared;
    if (archive_entry_size_is_set(entry))
        declared = std::uint64_t(std::max<la_int64_t>(0, archive_entry_size(entry)));
    // The smaller of the two sizes wins: with 120 from libarchive and 100 in the record, 100 is
    // the limit. When libarchive gives no size, the record's is used; with neither, declared stays
    // empty and the length goes unchecked.
    if (record && (!declared || record->size < *declared))
        declared = record->size;

    const FileDescriptor file = create_file(entry, parts, shown);
    EntryWriter writer(file.get(), shown);
    // A compressed entry's CRC32 is checked on what it unpacks to.
    const bool check_unpacked = record && !record->stored && record->crc32;
    std::uint32_t unpacked_crc = 0;
    std::uint64_t written = 0;
    // A stored RAR entry comes straight from its volumes; the reader then
    // passes over its bytes.
    if (record && declared && can_copy_stored(reader, *expected, *declared)) {
        // copy_stored knows nothing of progress, so the callback adds each block and reports it,
        // as copy_data does for itself.
        written = copy_stored(reader, *expected, writer, shown, [this, &shown](std::uint64_t block) {
            progress.unpacked_bytes += block;
            report(shown);
        });
    } else {
        written = copy_data(writer, shown, declared, check_unpacked ? &unpacked_crc : nullptr);
    }
    writer.finish();
    if (declared && written < *declared) {
        // A hole at the end is not written, yet belongs to the file.
        if (::ftruncate(file.get(), off_t(*declared)) == 0 && archive_entry_sparse_count(entry) > 0)
            written = *declared;
        else
            throw Error(
                damaged(shown, QString::number(written) % u" of " % QString::number(*declared) % u" bytes"));
    }
    if (record) {
        // Runs after the copy, since the range CRC32s are complete only once the entry's packed
        // bytes have been read.
        check_ranges(reader, *expected, shown);
        if (check_unpacked && *record->crc32 != unpacked_crc)
            throw Error(damaged(shown, QStringLiteral("it fails its CRC32 check")));
    }
    ++outcome.files;
    outcome.bytes += written;
}

// Makes the folders above the file, clears the name and returns the new file open for writing. The
// folder's descriptor is needed only until openat returns.
FileDescriptor Unpacker::create_file(archive_entry *entry, const QList<QByteArray> &parts,
                                     const QString &shown)
{
    const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
    clear_name(folder.get(), parts.last().constData(), shown);
    // Only the execute bits of the recorded mode count: 0744 becomes 0755 and 0640 becomes 0644,
    // less the process's umask. Set-user-ID and similar bits are dropped.
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL makes the open fail if something took the name after it was cleared, so the bytes
    // cannot go into an existing file or through a symlink.
    FileDescriptor file(::openat(folder.get(), parts.last().constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0)
        throw Error(system_error(u"cannot create " % shown, errno));
    return file;
}

std::uint64_t Unpacker::copy_data(EntryWriter &writer, const QString &shown,
                                  std::optional<std::uint64_t> declared, std::uint32_t *unpacked_crc)
{
    std::uint64_t written = 0;
    for (;;) {
        check_not_stopped();
        const void *block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(handle.get(), &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        // A reader warns of a bad checksum and hands the bytes on anyway.
        if (status != ARCHIVE_OK)
            fail_reading(shown);
        // Blocks carry their own offset and may leave holes between them, so the limit is tested
        // against where a block ends, not against a sum of sizes.
        const std::uint64_t end = std::uint64_t(offset) + size;
        // Refused before the bytes reach the disk.
        if (declared && end > *declared) {
            throw Error(
                damaged(shown, u"more than the " % QString::number(*declared) % u" bytes it declares"));
        }
        writer.write(static_cast<const char *>(block), size, std::uint64_t(offset));
        if (unpacked_crc)
            *unpacked_crc = crc32_update(*unpacked_crc, static_cast<const char *>(block), size);
        // Progress grows by how far the end moved, holes included: with written at 100, a block of
        // 50 at offset 150 adds 100. A block that ends before written adds nothing, which also
        // avoids an unsigned wrap.
        progress.unpacked_bytes += end > written ? end - written : 0;
        written = std::max(written, end);
        report(shown);
    }
    return written;
}

} // namespace

} // namespace unpack

// Tries the name as UTF-8 first and falls back to single bytes only if that fails. The result is
// for messages and progress; paths are built from the raw name.
QString shown_entry_name(QByteArrayView raw)
{
    // Stateless makes a sequence cut off at the end of the name an error too, instead of being
    // held back for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(raw);
    QString shown;
    // One bad byte puts the whole name on this path, so valid characters beyond ASCII are escaped
    // as well: "é" followed by the byte ff shows as "\xc3\xa9\xff".
    if (decoder.hasError()) {
        for (const char byte : raw) {
            const auto value = static_cast<unsigned char>(byte);
            if (value >= 0x20 && value < 0x7f)
                shown.append(QLatin1Char(byte));
            else
                shown.append(u"\\x" % QString::number(value, 16).rightJustified(2, u'0'));
        }
        return shown;
    }
    for (const QChar c : decoded) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            shown.append(u"\\u" % QString::number(c.unicode(), 16).rightJustified(4, u'0'));
        else
            shown.append(c);
    }
    return shown;
}

// Each call gets a fresh Unpacker, so no progress, matching state or open handle carries over from
// one set to the next.
UnpackOutcome unpack_set(const CheckedSet &set, int folder_fd, const std::atomic_bool &stop,
                         const std::function<void(const UnpackProgress &)> &on_progress)
{
    unpack::Unpacker unpacker(set, folder_fd, stop, on_progress);
    return unpacker.run();
}
