#include "install/unpacker.h"

#include "base/error.h"
#include "install/folder_tree.h"

#include <QFileInfo>
#include <QList>
#include <QStringBuilder>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// What one read hands the reader: large enough that a stored set streams at
// disk speed, small enough that a stop is seen within a fraction of a second.
constexpr std::size_t read_chunk = 1 << 20;

struct ArchiveFree {
    void operator()(archive *reader) const { archive_read_free(reader); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

QString damaged(const QString &entry, const QString &why)
{
    return u"the archive is damaged in " % entry % u" (" % why % u')';
}

QString outside(const QString &entry)
{
    return u"an entry would land outside the game's folder (" % entry % u')';
}

QString file_name_of(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The CRC32 of one recorded stretch of packed bytes, built from the reads
// that pass over it.
struct RangeState {
    const DataRange *range = nullptr;
    std::uint32_t crc = 0;
    std::uint64_t fed = 0;
};

struct SetReader;

struct VolumeReader {
    SetReader *owner = nullptr;
    qsizetype index = 0;
    FileDescriptor fd;
    std::uint64_t position = 0;
    std::uint64_t furthest = 0;
    // Ordered by offset; those before first_open are whole.
    std::vector<RangeState *> ranges;
    std::size_t first_open = 0;
};

// 7z and zip volumes are one archive cut in pieces, read here as one
// stream: the reader's own switching between volumes costs several times
// the CPU of the whole unpacking.
struct JoinedReader {
    SetReader *owner = nullptr;
    // Where each volume starts in the stream, then the stream's length.
    std::vector<std::uint64_t> starts;
    std::uint64_t position = 0;
};

struct SetReader {
    const CheckedSet *set = nullptr;
    const std::atomic_bool *stop = nullptr;
    std::vector<VolumeReader> volumes;
    // One list per expected entry, parallel to set->entries.
    std::vector<std::vector<RangeState>> entry_ranges;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(read_chunk);
    JoinedReader joined;
    std::uint64_t consumed = 0;
    bool stopped = false;
};

void feed_ranges(VolumeReader &volume, std::uint64_t start, const unsigned char *bytes, std::size_t count)
{
    const std::uint64_t end = start + count;
    auto &ranges = volume.ranges;
    while (volume.first_open < ranges.size() &&
           ranges[volume.first_open]->fed == ranges[volume.first_open]->range->length)
        ++volume.first_open;
    for (std::size_t i = volume.first_open; i < ranges.size(); ++i) {
        RangeState &state = *ranges[i];
        if (state.range->offset >= end)
            break;
        // Only the bytes that continue the stretch in order: a reader that
        // seeks back and reads again must not count them twice.
        const std::uint64_t want = state.range->offset + state.fed;
        const std::uint64_t range_end = state.range->offset + state.range->length;
        if (want >= range_end || want < start || want >= end)
            continue;
        const std::uint64_t take = std::min(range_end, end) - want;
        state.crc = crc32_update(state.crc, reinterpret_cast<const char *>(bytes + (want - start)), take);
        state.fed += take;
    }
}

// Reader callbacks: plain C entry points, so nothing here may throw.
int open_volume(archive *reader, void *data) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    if (volume->fd.get() >= 0)
        return ARCHIVE_OK;
    const QByteArray path = QFile::encodeName(volume->owner->set->volumes.at(volume->index));
    volume->fd.reset(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    if (volume->fd.get() < 0) {
        archive_set_error(reader, errno, "cannot open %s", path.constData());
        return ARCHIVE_FATAL;
    }
    volume->position = 0;
    return ARCHIVE_OK;
}

la_ssize_t read_volume(archive *reader, void *data, const void **buffer) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    SetReader &owner = *volume->owner;
    if (owner.stop->load(std::memory_order_relaxed)) {
        owner.stopped = true;
        archive_set_error(reader, ECANCELED, "stopped");
        return -1;
    }
    if (volume->fd.get() < 0 && open_volume(reader, data) != ARCHIVE_OK)
        return -1;
    ssize_t count;
    do
        count = ::pread(volume->fd.get(), owner.buffer.data(), owner.buffer.size(), off_t(volume->position));
    while (count < 0 && errno == EINTR);
    if (count < 0) {
        archive_set_error(reader, errno, "cannot read the volume");
        return -1;
    }
    feed_ranges(*volume, volume->position, owner.buffer.data(), std::size_t(count));
    volume->position += std::uint64_t(count);
    if (volume->position > volume->furthest) {
        owner.consumed += volume->position - volume->furthest;
        volume->furthest = volume->position;
    }
    *buffer = owner.buffer.data();
    return count;
}

la_int64_t seek_volume(archive *reader, void *data, la_int64_t offset, int whence) noexcept
{
    auto *volume = static_cast<VolumeReader *>(data);
    if (volume->fd.get() < 0 && open_volume(reader, data) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = la_int64_t(volume->position);
    } else if (whence == SEEK_END) {
        struct stat status {};
        if (::fstat(volume->fd.get(), &status) != 0)
            return ARCHIVE_FATAL;
        base = status.st_size;
    }
    if (base + offset < 0)
        return ARCHIVE_FATAL;
    volume->position = std::uint64_t(base + offset);
    return la_int64_t(volume->position);
}

int close_volume(archive *, void *data) noexcept
{
    static_cast<VolumeReader *>(data)->fd.reset();
    return ARCHIVE_OK;
}

int open_joined(archive *reader, void *data) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    joined->starts = {0};
    for (VolumeReader &volume : joined->owner->volumes) {
        struct stat status {};
        if (open_volume(reader, &volume) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (::fstat(volume.fd.get(), &status) != 0) {
            archive_set_error(reader, errno, "cannot read the volume");
            return ARCHIVE_FATAL;
        }
        joined->starts.push_back(joined->starts.back() + std::uint64_t(status.st_size));
    }
    joined->position = 0;
    return ARCHIVE_OK;
}

la_ssize_t read_joined(archive *reader, void *data, const void **buffer) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    SetReader &owner = *joined->owner;
    if (owner.stop->load(std::memory_order_relaxed)) {
        owner.stopped = true;
        archive_set_error(reader, ECANCELED, "stopped");
        return -1;
    }
    const auto &starts = joined->starts;
    if (joined->position >= starts.back())
        return 0;
    const auto next = std::ranges::upper_bound(starts, joined->position);
    const auto index = std::size_t(next - starts.begin()) - 1;
    // One read stays inside one volume.
    const std::size_t want =
        std::size_t(std::min<std::uint64_t>(owner.buffer.size(), *next - joined->position));
    ssize_t count;
    do
        count = ::pread(owner.volumes[index].fd.get(), owner.buffer.data(), want,
                        off_t(joined->position - starts[index]));
    while (count < 0 && errno == EINTR);
    if (count <= 0) {
        archive_set_error(reader, count < 0 ? errno : EIO, "cannot read the volume");
        return -1;
    }
    joined->position += std::uint64_t(count);
    owner.consumed = std::max(owner.consumed, joined->position);
    *buffer = owner.buffer.data();
    return count;
}

la_int64_t seek_joined(archive *, void *data, la_int64_t offset, int whence) noexcept
{
    auto *joined = static_cast<JoinedReader *>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR)
        base = la_int64_t(joined->position);
    else if (whence == SEEK_END)
        base = la_int64_t(joined->starts.back());
    if (base + offset < 0)
        return ARCHIVE_FATAL;
    joined->position = std::uint64_t(base + offset);
    return la_int64_t(joined->position);
}

int close_joined(archive *, void *data) noexcept
{
    for (VolumeReader &volume : static_cast<JoinedReader *>(data)->owner->volumes)
        volume.fd.reset();
    return ARCHIVE_OK;
}

// The bytes of a stretch that no read passed over in order (the reader
// sought past them), read once more straight from the volume.
void finish_range(const SetReader &reader, RangeState &state, const QString &entry)
{
    const QString &path = reader.set->volumes.at(state.range->volume);
    FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> buffer(read_chunk);
    while (fd.get() >= 0 && state.fed < state.range->length) {
        const std::size_t want =
            std::size_t(std::min<std::uint64_t>(buffer.size(), state.range->length - state.fed));
        const ssize_t count = ::pread(fd.get(), buffer.data(), want, off_t(state.range->offset + state.fed));
        if (count <= 0)
            break;
        state.crc =
            crc32_update(state.crc, reinterpret_cast<const char *>(buffer.data()), std::size_t(count));
        state.fed += std::uint64_t(count);
    }
    if (state.fed < state.range->length)
        throw Error(damaged(entry, file_name_of(path) % u" ends early"));
}

// Each recorded CRC32 of the entry's stretches, and for a stored entry its
// whole CRC32 put together from them.
void check_ranges(SetReader &reader, qsizetype entry_index, const QString &entry)
{
    const ExpectedEntry &expected = reader.set->entries.at(entry_index);
    std::uint32_t whole = 0;
    for (RangeState &state : reader.entry_ranges[std::size_t(entry_index)]) {
        if (state.fed < state.range->length)
            finish_range(reader, state, entry);
        if (state.range->crc32 && *state.range->crc32 != state.crc) {
            throw Error(
                damaged(entry, u"its part in " % file_name_of(reader.set->volumes.at(state.range->volume)) %
                                   u" fails its CRC32 check"));
        }
        whole = std::uint32_t(crc32_combine(whole, state.crc, z_off_t(state.range->length)));
    }
    if (expected.stored && expected.crc32 && *expected.crc32 != whole)
        throw Error(damaged(entry, QStringLiteral("it fails its CRC32 check")));
}

void build_range_states(SetReader &reader)
{
    const CheckedSet &set = *reader.set;
    reader.volumes = std::vector<VolumeReader>(std::size_t(set.volumes.size()));
    for (qsizetype i = 0; i < set.volumes.size(); ++i) {
        reader.volumes[std::size_t(i)].owner = &reader;
        reader.volumes[std::size_t(i)].index = i;
    }
    reader.entry_ranges.resize(std::size_t(set.entries.size()));
    for (qsizetype e = 0; e < set.entries.size(); ++e) {
        const ExpectedEntry &entry = set.entries.at(e);
        for (const DataRange &range : entry.ranges) {
            // A compressed entry's packed bytes count only where a CRC32 covers them.
            if (entry.stored || range.crc32)
                reader.entry_ranges[std::size_t(e)].push_back({&range, 0, 0});
        }
    }
    for (auto &states : reader.entry_ranges) {
        for (RangeState &state : states) {
            if (state.range->volume >= 0 && state.range->volume < set.volumes.size())
                reader.volumes[std::size_t(state.range->volume)].ranges.push_back(&state);
        }
    }
    for (VolumeReader &volume : reader.volumes) {
        std::ranges::sort(volume.ranges, [](const RangeState *a, const RangeState *b) {
            return a->range->offset < b->range->offset;
        });
    }
}

QString comparable_name(QString name)
{
    name.replace(u'\\', u'/');
    while (name.endsWith(u'/'))
        name.chop(1);
    return name;
}

// The raw path split into its names; throws when it would leave the folder.
QList<QByteArray> path_parts(const QByteArray &raw, const QString &shown)
{
    if (raw.startsWith('/'))
        throw Error(outside(shown));
    QList<QByteArray> parts;
    for (const QByteArray &part : raw.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            throw Error(outside(shown));
        parts.append(part);
    }
    return parts;
}

// A link target may climb only at its start, and never above the folder:
// a ".." after a name could climb out through a link to ".".
void check_link_target(const QByteArray &target, qsizetype depth, const QString &shown)
{
    if (target.isEmpty() || target.startsWith('/'))
        throw Error(outside(shown));
    bool climbing = true;
    for (const QByteArray &part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!climbing || --depth < 0)
                throw Error(outside(shown));
        } else {
            climbing = false;
        }
    }
}

QString system_error(const QString &what, int error_number)
{
    return what % u": " % QString::fromLocal8Bit(std::strerror(error_number));
}

// Opens (and with create, makes) the folders of parts[0..count) under
// root, never through a symbolic link.
FileDescriptor open_folders(int root, const QList<QByteArray> &parts, qsizetype count, bool create,
                            const QString &shown)
{
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i < count; ++i) {
        const char *name = parts.at(i).constData();
        if (create && ::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
            throw Error(system_error(u"cannot make the folder of " % shown, errno));
        FileDescriptor next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                throw Error(outside(shown));
            throw Error(system_error(u"cannot open the folder of " % shown, errno));
        }
        current = std::move(next);
    }
    return current;
}

// Makes room for a new file or link at name: whatever is not a folder goes
// (a link is removed, never followed).
void clear_name(int folder, const char *name, const QString &shown)
{
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(status.st_mode))
        throw Error(damaged(shown, QStringLiteral("a folder of the same name is there")));
    if (::unlinkat(folder, name, 0) != 0)
        throw Error(system_error(u"cannot replace " % shown, errno));
}

void write_all(int fd, const char *bytes, std::size_t count, std::uint64_t offset, const QString &shown)
{
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw Error(system_error(u"cannot write " % shown, errno));
        }
        bytes += written;
        count -= std::size_t(written);
        offset += std::uint64_t(written);
    }
}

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
    void write_file(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown,
                    std::optional<qsizetype> expected);

    const CheckedSet &set;
    const int folder_fd;
    const std::function<void(const UnpackProgress &)> &on_progress;
    SetReader reader;
    ArchivePtr handle;
    qsizetype next_expected = 0;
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
    if (set.kind == ArchiveKind::seven_zip || set.kind == ArchiveKind::zip) {
        reader.joined.owner = &reader;
        archive_read_set_open_callback(a, open_joined);
        archive_read_set_read_callback(a, read_joined);
        archive_read_set_seek_callback(a, seek_joined);
        archive_read_set_close_callback(a, close_joined);
        archive_read_set_callback_data(a, &reader.joined);
    } else {
        // RAR volumes are archives of their own; the reader goes from one to the next.
        archive_read_set_open_callback(a, open_volume);
        archive_read_set_read_callback(a, read_volume);
        archive_read_set_seek_callback(a, seek_volume);
        archive_read_set_close_callback(a, close_volume);
        archive_read_set_callback_data(a, &reader.volumes.front());
        for (std::size_t i = 1; i < reader.volumes.size(); ++i)
            archive_read_append_callback_data(a, &reader.volumes[i]);
    }
    if (archive_read_open1(a) != ARCHIVE_OK)
        fail_reading(file_name_of(set.volumes.front()));
}

UnpackOutcome Unpacker::run()
{
    if (set.volumes.isEmpty())
        throw Error(QStringLiteral("the set has no volumes"));
    seen.assign(std::size_t(set.entries.size()), false);
    open_archive();
    QString last_entry = file_name_of(set.volumes.front());
    for (;;) {
        check_not_stopped();
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            fail_reading(last_entry);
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
        if (!seen[std::size_t(i)] && !expected.is_directory)
            throw Error(damaged(expected.name, u"0 of " % QString::number(expected.size) % u" bytes"));
    }
    report(last_entry);
    return outcome;
}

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

void Unpacker::unpack_entry(archive_entry *entry)
{
    const char *utf8 = archive_entry_pathname_utf8(entry);
    const QByteArray raw(utf8 ? utf8 : archive_entry_pathname(entry));
    const QString shown = shown_entry_name(raw);
    report(shown);
    const QList<QByteArray> parts = path_parts(raw, shown);
    const std::optional<qsizetype> expected = expected_index(QString::fromUtf8(raw));
    if (!set.entries.isEmpty() && !expected)
        throw Error(damaged(shown, QStringLiteral("not in the set's headers")));

    if (const char *hard_link = archive_entry_hardlink(entry)) {
        const QList<QByteArray> target = path_parts(QByteArray(hard_link), shown);
        if (target.isEmpty() || parts.isEmpty())
            throw Error(outside(shown));
        const FileDescriptor target_folder = open_folders(folder_fd, target, target.size() - 1, false, shown);
        const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
        clear_name(folder.get(), parts.last().constData(), shown);
        if (::linkat(target_folder.get(), target.last().constData(), folder.get(), parts.last().constData(),
                     0) != 0)
            throw Error(system_error(u"cannot link " % shown, errno));
        ++outcome.files;
        return;
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        open_folders(folder_fd, parts, parts.size(), true, shown);
        return;
    }
    if (parts.isEmpty())
        throw Error(outside(shown));
    if (type == AE_IFLNK) {
        const char *link_utf8 = archive_entry_symlink_utf8(entry);
        const QByteArray target(link_utf8 ? link_utf8 : archive_entry_symlink(entry));
        check_link_target(target, parts.size() - 1, shown);
        const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
        clear_name(folder.get(), parts.last().constData(), shown);
        if (::symlinkat(target.constData(), folder.get(), parts.last().constData()) != 0)
            throw Error(system_error(u"cannot link " % shown, errno));
        ++outcome.files;
        return;
    }
    // Some writers record no type for a plain file.
    if (type != AE_IFREG && type != 0)
        throw Error(outside(shown));
    write_file(entry, parts, shown, expected);
}

void Unpacker::write_file(archive_entry *entry, const QList<QByteArray> &parts, const QString &shown,
                          std::optional<qsizetype> expected)
{
    const ExpectedEntry *record = expected ? &set.entries.at(*expected) : nullptr;
    std::optional<std::uint64_t> declared;
    if (archive_entry_size_is_set(entry))
        declared = std::uint64_t(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (record && (!declared || record->size < *declared))
        declared = record->size;

    const FileDescriptor folder = open_folders(folder_fd, parts, parts.size() - 1, true, shown);
    clear_name(folder.get(), parts.last().constData(), shown);
    const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    const FileDescriptor file(::openat(folder.get(), parts.last().constData(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0)
        throw Error(system_error(u"cannot create " % shown, errno));

    // A compressed entry's CRC32 is checked on what it unpacks to.
    const bool check_unpacked = record && !record->stored && record->crc32;
    std::uint32_t unpacked_crc = 0;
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
        const std::uint64_t end = std::uint64_t(offset) + size;
        // Refused before the bytes reach the disk.
        if (declared && end > *declared) {
            throw Error(
                damaged(shown, u"more than the " % QString::number(*declared) % u" bytes it declares"));
        }
        write_all(file.get(), static_cast<const char *>(block), size, std::uint64_t(offset), shown);
        if (check_unpacked)
            unpacked_crc = crc32_update(unpacked_crc, static_cast<const char *>(block), size);
        progress.unpacked_bytes += end > written ? end - written : 0;
        written = std::max(written, end);
        report(shown);
    }
    if (declared && written < *declared) {
        // A hole at the end is not written, yet belongs to the file.
        if (::ftruncate(file.get(), off_t(*declared)) == 0 && archive_entry_sparse_count(entry) > 0)
            written = *declared;
        else
            throw Error(
                damaged(shown, QString::number(written) % u" of " % QString::number(*declared) % u" bytes"));
    }
    if (record) {
        check_ranges(reader, *expected, shown);
        if (check_unpacked && *record->crc32 != unpacked_crc)
            throw Error(damaged(shown, QStringLiteral("it fails its CRC32 check")));
    }
    ++outcome.files;
    outcome.bytes += written;
}

} // namespace

QString shown_entry_name(QByteArrayView raw)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = decoder.decode(raw);
    QString shown;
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

UnpackOutcome unpack_set(const CheckedSet &set, int folder_fd, const std::atomic_bool &stop,
                         const std::function<void(const UnpackProgress &)> &on_progress)
{
    Unpacker unpacker(set, folder_fd, stop, on_progress);
    return unpacker.run();
}
