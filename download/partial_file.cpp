// The locked partial file: opening and locking it, buffered writes handed to
// its write-back, and the rename that completes it, after which the partial
// files other links left for the same final name are swept away.
#include "download/partial_file.h"

#include "base/error.h"
#include "download/part_file_calls.h"
#include "download/part_guard.h"
#include "download/partial_names.h"
#include "download/write_back.h"

#include <QFile>
#include <QStringBuilder>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Progress goes by the 8192-byte chunk, but one system call per chunk costs
// about a third of the throughput: the disk is written in 256 KiB pieces.
// The kernel copies each piece into the page cache straight after it was
// filled; a piece that stays in the core's cache (1 MiB did not) takes a
// third less CPU for the whole transfer.
constexpr qsizetype write_buffer_size = 256 * 1024;

// As a request ended by the same flag fails.
Error aborted_error()
{
    return Error(QStringLiteral("Transfer aborted"));
}

// Opens the file at part_path for writing and locks it, its status in
// `status`; -1, closed again, when the path no longer names the locked file.
int open_locked(const QByteArray &native_part_path, const QString &part_path, bool create,
                struct stat &status)
{
    const int fd =
        ::open(native_part_path.constData(), O_WRONLY | part_open_flags | (create ? O_CREAT : 0), 0666);
    if (fd < 0)
        throw file_error(u"Could not open", part_path, errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw Error(part_path % u" is not a regular file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw Error(part_path % u" is in use by another download");
        throw file_error(u"Could not lock", part_path, error);
    }
    struct stat by_path {};
    if (::fstat(fd, &status) == 0 && ::stat(native_part_path.constData(), &by_path) == 0 &&
        same_file(status, by_path))
        return fd;
    ::close(fd);
    return -1;
}

// The rename itself lasts through a power cut once the folder is on disk.
void sync_folder_of(const QString &final_path)
{
    const qsizetype slash = final_path.lastIndexOf(u'/');
    const QString folder = slash < 0    ? QStringLiteral(".")
                           : slash == 0 ? QStringLiteral("/")
                                        : final_path.first(slash);
    const int folder_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be written but not read: the rename stands all the same.
    if (folder_fd < 0)
        return;
    const int synced = ::fsync(folder_fd);
    const int error = errno;
    ::close(folder_fd);
    // EINVAL: a file system that cannot sync a folder.
    if (synced != 0 && error != EINVAL)
        throw file_error(u"Could not write", folder, error);
}

// Whether `digest` is what partial_file_path puts into a name.
bool is_digest(QByteArrayView digest)
{
    return std::all_of(digest.begin(), digest.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the partial file `name` in the folder open as folder_fd, with its
// validators file, when no download holds it: locked, as PartFile locks, and
// still under that name, no download writes it, and none can start to once
// it is unlinked.
void remove_unheld(int folder_fd, const char *name, const QString &part_path)
{
    const int part = ::openat(folder_fd, name, O_RDONLY | part_open_flags);
    if (part < 0)
        return;
    struct stat opened {};
    struct stat by_name {};
    if (::fstat(part, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(part, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folder_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, by_name) &&
        ::unlinkat(folder_fd, name, 0) == 0)
        remove_stray_validators_file(part_path);
    ::close(part);
}

// The partial files that other links left for the same final name, and the
// validators files whose partial file is gone.
void remove_other_partial_files(const QString &final_path, const QString &own_part_path)
{
    const qsizetype slash = final_path.lastIndexOf(u'/');
    // "{name}." as it is on disk
    const QByteArray name = QFile::encodeName(final_path.sliced(slash + 1)) + '.';
    const QByteArray own = QFile::encodeName(own_part_path.sliced(slash + 1));
    const QByteArray suffix = ".part";
    const QByteArray side_suffix = ".meta";
    // A name shortened for its partial file may be shared by other final names.
    if (own.size() != name.size() + partial_digest_length + suffix.size() || !own.startsWith(name))
        return;
    const QByteArray folder = slash < 0 ? QByteArray(".") : QFile::encodeName(final_path.first(slash + 1));
    DIR *const listing = ::opendir(folder.constData());
    if (!listing)
        return;
    const int folder_fd = ::dirfd(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArrayView entry_name(entry->d_name);
        const bool side_file = entry_name.endsWith(side_suffix);
        if (entry_name.size() != own.size() || !entry_name.startsWith(name) ||
            !(side_file || entry_name.endsWith(suffix)) || entry_name == own ||
            !is_digest(entry_name.sliced(name.size(), partial_digest_length)))
            continue;
        const QString part_path = QFile::decodeName((slash < 0 ? QByteArray() : folder) +
                                                    entry_name.chopped(suffix.size()).toByteArray() + suffix);
        if (side_file)
            remove_stray_validators_file(part_path);
        else
            remove_unheld(folder_fd, entry->d_name, part_path);
    }
    ::closedir(listing);
}

} // namespace

qint64 existing_size(const QString &part_path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(part_path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    // Less what an ended transfer's write-back found unwritten and could not cut yet.
    if (const std::shared_ptr<PartGuard> guard = guard_of(status, false)) {
        const std::lock_guard lock(guard->mutex);
        return std::min(qint64(status.st_size), guard->pending);
    }
    return qint64(status.st_size);
}

PartFile::PartFile(const QString &part_path, bool create, const std::atomic<bool> *abort)
    : abort(abort)
    , part_path(part_path)
    , native_part_path(QFile::encodeName(part_path))
{
    // A writer that held the lock may have renamed the file meanwhile, so the
    // lock counts only while the path still names the locked file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat status {};
        fd = open_locked(native_part_path, part_path, create, status);
        if (fd >= 0) {
            lock_fd = ::dup(fd);
            if (lock_fd < 0) {
                const int error = errno;
                close_all();
                throw file_error(u"Could not open", part_path, error);
            }
            buffer = std::make_unique<char[]>(size_t(write_buffer_size));
            guard = guard_of(status, true);
            const std::lock_guard lock(guard->mutex);
            ++guard->holders;
            // What an ended transfer's write-back found and could not cut.
            guard->apply(fd);
            return;
        }
        if (!create)
            throw Error(part_path % u" was completed or moved by another download");
    }
    throw Error(part_path % u" keeps being replaced by another download");
}

PartFile::~PartFile()
{
    try {
        if (fd >= 0 && !broken)
            flush();
    } catch (...) {
        // Already failing: what could not be written is fetched again later.
    }
    if (writeback && fd >= 0) {
        const WriteBack::Failure failure = writeback->stop(written);
        if (failure.error != 0)
            cut_to(failure.good);
    }
    close_all();
}

void PartFile::close_all()
{
    writeback.reset();
    if (guard) {
        // Closed under the guard: a write-back that finds no holder may take the lock.
        const std::lock_guard lock(guard->mutex);
        if (fd >= 0)
            guard->apply(fd);
        close_descriptors();
        --guard->holders;
    } else {
        close_descriptors();
    }
    guard.reset();
}

void PartFile::close_descriptors()
{
    if (fd >= 0)
        ::close(fd);
    if (lock_fd >= 0)
        ::close(lock_fd);
    fd = -1;
    lock_fd = -1;
}

void PartFile::cut_to(qint64 good)
{
    // The file keeps only bytes known to be on disk, so that a later
    // continuation never starts past bytes whose write failed.
    broken = true;
    fill = 0;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || (status.st_size > good && ::ftruncate(fd, off_t(good)) != 0))
        return;
    const std::lock_guard lock(guard->mutex);
    guard->cut(good);
}

void PartFile::check_guard()
{
    int error;
    {
        const std::lock_guard lock(guard->mutex);
        error = guard->apply(fd);
    }
    if (error != 0) {
        broken = true;
        fill = 0;
        throw file_error(u"Could not write", part_path, error);
    }
}

qint64 PartFile::size() const
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        throw file_error(u"Could not read the size of", part_path, errno);
    return qint64(status.st_size);
}

void PartFile::start_anew()
{
    // ext4 writes back a file truncated to 0 bytes as soon as it is closed:
    // a new, empty file is left as it is.
    if (size() > 0 && ::ftruncate(fd, 0) != 0)
        throw file_error(u"Could not empty", part_path, errno);
    {
        const std::lock_guard lock(guard->mutex);
        guard->cut(0);
    }
    keep({});
    written = 0;
    start_writeback(0);
}

void PartFile::append_from(qint64 offset)
{
    if (size() != offset)
        throw Error(part_path % u" changed while the request was under way");
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0)
        throw file_error(u"Could not seek in", part_path, errno);
    written = offset;
    start_writeback(offset);
}

void PartFile::start_writeback(qint64 first)
{
    if (writeback)
        writeback->stop(written);
    writeback.reset();
    const int own = reopened(fd, O_WRONLY);
    // Without a descriptor of its own, only the final fdatasync writes back.
    if (own < 0)
        return;
    quint64 since;
    {
        const std::lock_guard lock(guard->mutex);
        since = guard->generation;
    }
    writeback = std::make_shared<WriteBack>(own, first, guard, since, abort);
}

std::optional<Validators> PartFile::validators() const
{
    return read_validators(fd, part_path);
}

void PartFile::keep(const Validators &validators)
{
    keep_validators(fd, part_path, validators);
}

void PartFile::write(QByteArrayView data)
{
    if (fill + data.size() > write_buffer_size)
        flush();
    if (data.size() >= write_buffer_size) {
        write_all(data.data(), data.size());
        return;
    }
    std::memcpy(buffer.get() + fill, data.data(), size_t(data.size()));
    fill += data.size();
}

void PartFile::flush()
{
    const qsizetype size = fill;
    fill = 0;
    write_all(buffer.get(), size);
    if (writeback) {
        const int error = writeback->advance(written);
        if (error == ECANCELED)
            throw aborted_error();
        if (error != 0)
            throw file_error(u"Could not write", part_path, error);
    }
    check_guard();
}

void PartFile::write_all(const char *data, qsizetype size)
{
    while (size > 0) {
        const qint64 count = part_file_calls.write(fd, data, size_t(size));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw file_error(u"Could not write", part_path, errno);
        }
        data += count;
        size -= count;
        written += count;
    }
}

void PartFile::complete_as(const QString &final_path)
{
    put_on_disk();
    rename_to(final_path);
    sync_folder_of(final_path);
    remove_other_partial_files(final_path, part_path);
}

void PartFile::put_on_disk()
{
    flush();
    if (!writeback)
        start_writeback(size());
    // The final name only ever names bytes that are on disk.
    if (writeback) {
        const WriteBack::Failure failure = writeback->complete(fd, written);
        if (failure.error == ECANCELED)
            throw aborted_error();
        if (failure.error != 0) {
            cut_to(failure.good);
            throw file_error(u"Could not write", part_path, failure.error);
        }
    } else if (part_file_calls.fdatasync(fd) != 0) {
        throw file_error(u"Could not write", part_path, errno);
    }
    // Nor bytes that the write-back of an ended transfer may yet find unwritten.
    {
        std::unique_lock lock(guard->mutex);
        while (guard->settling > 0) {
            if (aborted(abort))
                throw aborted_error();
            guard->settled.wait_for(lock, abort_poll);
        }
    }
    check_guard();
}

void PartFile::rename_to(const QString &final_path)
{
    writeback.reset();
    const int result = ::close(fd);
    fd = -1;
    if (result != 0)
        throw file_error(u"Could not close", part_path, errno);
    if (::rename(native_part_path.constData(), QFile::encodeName(final_path).constData()) != 0)
        throw file_error(QString(u"Could not rename " % part_path % u" to"), final_path, errno);
    // The validators guarded the partial file only. Failing to drop them
    // costs nothing: the file is complete.
    drop_validators_attribute(lock_fd);
    close_all();
    remove_stray_validators_file(part_path);
}
