#include "download/partial_file.h"

#include "base/error.h"
#include "net/http_headers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringBuilder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Progress goes by the 8192-byte chunk, but one system call per chunk costs
// about a third of the throughput: the disk is written in 256 KiB pieces.
// The kernel copies each piece into the page cache straight after it was
// filled; a piece that stays in the core's cache (1 MiB did not) takes a
// third less CPU for the whole transfer.
constexpr qsizetype write_buffer_size = 256 * 1024;
// NAME_MAX of the usual file systems, in bytes of the encoded name.
constexpr qsizetype max_name_bytes = 255;
constexpr qsizetype digest_length = 8;
// Write-back of the partial file starts after every 8 MiB and is waited for
// two such steps later, so that the fdatasync before the rename finds little
// left to write. The transfer waits for the disk only when more than 64 MiB
// are not yet on it: the page cache stays bounded, and a disk stall shorter
// than that does not hold up the network.
constexpr qint64 writeback_step = 8 * 1024 * 1024;
constexpr qint64 writeback_window = 64 * 1024 * 1024;
// Written back is not yet on disk: a disk's own cache (on a virtual machine,
// the host's page cache, gigabytes of it) holds it until a flush. Every
// 64 MiB a second thread flushes the file, so that the flush before the
// rename finds at most that much in the disk's cache, not the whole body.
constexpr qint64 flush_step = 64 * 1024 * 1024;
// Where the partial file keeps the validators of the version it holds.
constexpr char validators_attribute[] = "user.vexlo.validators";

QString system_message(int error_number)
{
    return QString::fromStdString(std::generic_category().message(error_number));
}

Error file_error(QStringView what, const QString &path, int error_number)
{
    return Error(what % u' ' % path % u": " % system_message(error_number));
}

// Never follows a link nor blocks on a FIFO put where a file of ours belongs.
constexpr int open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

bool same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

Error validators_error(const QString &part_path, int error_number)
{
    return Error(u"Could not keep the server's validators (ETag, Last-Modified, size) with " % part_path %
                 u": " % system_message(error_number));
}

// The validators file of part_path, whole; none when there is none.
Validators read_validators_file(const QString &part_path)
{
    const QString path = validators_file_path(part_path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | open_flags);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        throw file_error(u"Could not read", path, errno);
    }
    QByteArray value;
    char piece[4096];
    for (;;) {
        const ssize_t count = ::read(fd, piece, sizeof piece);
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            throw file_error(u"Could not read", path, error);
        }
        value.append(piece, count);
    }
    ::close(fd);
    return Validators::decoded(value);
}

// The validators kept with the open partial file at part_path, read whole.
Validators read_validators(int fd, const QString &part_path)
{
    for (;;) {
        const qint64 size = part_file_calls.fgetxattr(fd, validators_attribute, nullptr, 0);
        if (size < 0 && errno == ENOTSUP)
            return read_validators_file(part_path);
        if (size < 0 && errno == ENODATA)
            return {};
        if (size < 0)
            throw file_error(u"Could not read the validators of", part_path, errno);
        QByteArray value(size, Qt::Uninitialized);
        const qint64 read = part_file_calls.fgetxattr(fd, validators_attribute, value.data(), size_t(size));
        if (read >= 0)
            return Validators::decoded(value.first(read));
        // ERANGE: it grew since its size was asked for.
        if (errno != ERANGE)
            throw file_error(u"Could not read the validators of", part_path, errno);
    }
}

// Writes the validators file of part_path, whose partial file the caller
// holds locked. The file is locked too while it is written: a sweep that
// finds the partial file missing removes the validators file under its lock,
// and whatever it removed is written again here.
void write_validators_file(const QString &part_path, const QByteArray &value)
{
    const QString path = validators_file_path(part_path);
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | open_flags, 0666);
        if (fd < 0)
            throw validators_error(part_path, errno);
        struct stat opened {};
        struct stat by_path {};
        int result = ::fstat(fd, &opened);
        if (result == 0 && !S_ISREG(opened.st_mode)) {
            ::close(fd);
            throw Error(path % u" is not a regular file");
        }
        while (result == 0 && (result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR)
            ;
        if (result == 0 && (::lstat(native.constData(), &by_path) != 0 || !same_file(opened, by_path))) {
            ::close(fd);
            continue;
        }
        if (result == 0)
            result = ::ftruncate(fd, 0);
        qsizetype done = 0;
        while (result == 0 && done < value.size()) {
            const ssize_t count = ::write(fd, value.constData() + done, size_t(value.size() - done));
            if (count >= 0)
                done += count;
            else if (errno != EINTR)
                result = -1;
        }
        // On disk before the first byte of the partial file.
        if (result == 0)
            result = part_file_calls.fdatasync(fd);
        const int error = errno;
        if (::close(fd) != 0 && result == 0)
            throw validators_error(part_path, errno);
        if (result != 0)
            throw validators_error(part_path, error);
        return;
    }
    throw Error(path % u" keeps being replaced");
}

// Removes the validators file of part_path unless the partial file is
// there: left behind by a completed transfer, or by one interrupted at the
// very end, it guards nothing any more.
void remove_stray_validators_file(const QString &part_path)
{
    const QByteArray native = QFile::encodeName(validators_file_path(part_path));
    const int fd = ::open(native.constData(), O_RDONLY | open_flags);
    if (fd < 0)
        return;
    struct stat opened {};
    struct stat by_path {};
    struct stat part {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(QFile::encodeName(part_path).constData(), &part) != 0 && errno == ENOENT &&
        ::lstat(native.constData(), &by_path) == 0 && same_file(opened, by_path))
        ::unlink(native.constData());
    ::close(fd);
}

} // namespace

Validators kept_validators(const QString &part_path)
{
    const int fd = ::open(QFile::encodeName(part_path).constData(), O_RDONLY | open_flags);
    if (fd < 0)
        return {};
    struct stat status {};
    Validators validators;
    try {
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
            validators = read_validators(fd, part_path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return validators;
}

PartFileCalls part_file_calls = {
    .write = [](int fd, const void *data, std::size_t size) { return qint64(::write(fd, data, size)); },
    .fdatasync = [](int fd) { return ::fdatasync(fd); },
    .sync_file_range =
        [](int fd, qint64 offset, qint64 count, unsigned int flags) {
            return ::sync_file_range(fd, off_t(offset), off_t(count), flags);
        },
    .fgetxattr = [](int fd, const char *name, void *value,
                    std::size_t size) { return qint64(::fgetxattr(fd, name, value, size)); },
    .fsetxattr = [](int fd, const char *name, const void *value, std::size_t size,
                    int flags) { return ::fsetxattr(fd, name, value, size, flags); },
    .fremovexattr = [](int fd, const char *name) { return ::fremovexattr(fd, name); },
};

QByteArray Validators::encoded() const
{
    return "ETag: " + etag + "\nLast-Modified: " + last_modified + "\nSize: " + QByteArray::number(size) +
           '\n';
}

Validators Validators::decoded(QByteArrayView text)
{
    Validators validators;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(": ");
        if (colon < 0)
            continue;
        const QByteArray name = line.first(colon);
        const QByteArray value = line.sliced(colon + 2);
        if (name == "ETag")
            validators.etag = value;
        else if (name == "Last-Modified")
            validators.last_modified = value;
        else if (name == "Size")
            validators.size = net::parse_count(value).value_or(-1);
    }
    return validators;
}

namespace {
std::atomic<int> threads_running = 0;
} // namespace

// What the flushing thread of a partial file shares with its transfer. A
// transfer that ends without its file complete leaves a flush under way to
// finish on its own, so that stopping never waits for the disk; the thread
// keeps this state, and a descriptor of its own, until then.
struct FlushState {
    FlushState(int fd, qint64 first)
        : fd(fd)
        , wanted(first)
        , flushed(first)
    {}
    ~FlushState() { ::close(fd); }
    Q_DISABLE_COPY_MOVE(FlushState)

    // Flushes the file each time another flush_step bytes are written, until
    // told to stop.
    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || wanted - flushed >= flush_step; });
            // The last stretch, the fdatasync before the rename flushes.
            if (stopping)
                return;
            const qint64 target = wanted;
            lock.unlock();
            int result;
            while ((result = part_file_calls.fdatasync(fd)) != 0 && errno == EINTR)
                ;
            const int failure = result == 0 ? 0 : errno;
            lock.lock();
            flushed = target;
            if (failure == EINVAL)
                return;
            if (failure != 0) {
                // Fails the transfer at once, not left to the flush before
                // the rename: a write error is reported once per open file.
                error = failure;
                return;
            }
        }
    }

    const int fd; // opened apart: it does not share the partial file's lock
    std::mutex mutex;
    std::condition_variable wake;
    qint64 wanted;  // everything before it is written
    qint64 flushed; // everything before it is past the disk's cache too
    int error = 0;
    bool stopping = false;
};

// Hands the written ranges of a file to write-back on a thread of its own,
// started with the first whole range, and flushes the file every flush_step
// bytes on a second one.
class WriteBack final {
public:
    // first: where writing starts in the file.
    WriteBack(int fd, qint64 first)
        : fd(fd)
        , first(first)
        , wanted(first)
        , started(first)
        , settled(first)
    {}
    // Stops without starting the ranges still waiting, nor waiting for a
    // flush under way.
    ~WriteBack() { finish(false); }
    Q_DISABLE_COPY_MOVE(WriteBack)

    // Everything before `end` is written. Waits while more than
    // writeback_window bytes are not written back. Returns the errno of a
    // failed write-back or flush, else 0; a file system without write-back
    // ranges is left to the final fdatasync.
    int advance(qint64 end)
    {
        std::unique_lock lock(mutex);
        const qint64 whole = first + (end - first) / writeback_step * writeback_step;
        if (error != 0 || unsupported || stopping || whole <= wanted)
            return error;
        wanted = whole;
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                // No thread to spare: the final fdatasync writes everything.
                unsupported = true;
                return 0;
            }
            start_flushing();
        }
        wake.notify_one();
        if (flush) {
            const std::lock_guard flush_lock(flush->mutex);
            flush->wanted = whole;
            error = flush->error;
            flush->wake.notify_one();
        }
        caught_up.wait(lock, [&] { return error != 0 || unsupported || end - settled <= writeback_window; });
        return error;
    }

    // Ends both threads. complete: the file is to be renamed, so a flush
    // under way is waited for and its failure returned; otherwise it is
    // left to finish on its own. Returns the errno of a failed write-back
    // or flush, else 0.
    int finish(bool complete)
    {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable())
            thread.join();
        if (!flush)
            return error;
        {
            const std::lock_guard lock(flush->mutex);
            flush->stopping = true;
        }
        flush->wake.notify_one();
        if (flusher.joinable() && complete)
            flusher.join();
        else if (flusher.joinable())
            flusher.detach();
        if (complete && error == 0) {
            const std::lock_guard lock(flush->mutex);
            error = flush->error;
        }
        return error;
    }

private:
    // Without a descriptor or a thread of its own, only the final
    // fdatasync flushes.
    void start_flushing()
    {
        // The same file opened anew, so that a flush left to finish after
        // a stop holds no lock that a new transfer of it would meet.
        const int own =
            ::open(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), O_RDONLY | O_CLOEXEC);
        if (own < 0)
            return;
        auto state = std::make_shared<FlushState>(own, first);
        try {
            ++threads_running;
            flusher = std::thread([state] {
                state->run();
                --threads_running;
            });
        } catch (const std::system_error &) {
            return;
        }
        flush = std::move(state);
    }

    int sync_range(qint64 from, unsigned int flags) const
    {
        while (part_file_calls.sync_file_range(fd, from, writeback_step, flags) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || started < wanted; });
            // What is left, the fdatasync before the rename writes.
            if (stopping)
                return;
            const qint64 from = started;
            lock.unlock();
            int result = sync_range(from, SYNC_FILE_RANGE_WRITE);
            const qint64 earlier = from - 2 * writeback_step;
            if (result == 0 && earlier >= first)
                result = sync_range(earlier, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                 SYNC_FILE_RANGE_WAIT_AFTER);
            lock.lock();
            started = from + writeback_step;
            if (result == EINVAL || result == ENOSYS || result == ESPIPE)
                unsupported = true;
            else if (result != 0)
                // Reported once only: it fails the transfer.
                error = result;
            else
                settled = std::max(settled, from - writeback_step);
            caught_up.notify_all();
            if (error != 0 || unsupported)
                return;
        }
    }

    const int fd;
    const qint64 first;
    std::thread thread;
    std::shared_ptr<FlushState> flush;
    std::thread flusher;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable caught_up;
    qint64 wanted;  // ranges before it may be started
    qint64 started; // the next range to start
    qint64 settled; // everything before it is written back
    int error = 0;
    bool unsupported = false;
    bool stopping = false;
};

PartFile::PartFile(const QString &part_path, bool create)
    : part_path(part_path)
    , native_part_path(QFile::encodeName(part_path))
{
    // A writer that held the lock may have renamed the file meanwhile, so the
    // lock counts only while the path still names the locked file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never follow a link or block on a FIFO put where the partial file belongs.
        fd = ::open(native_part_path.constData(),
                    O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
        if (fd < 0)
            throw file_error(u"Could not open", part_path, errno);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close_all();
            throw Error(part_path % u" is not a regular file");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close_all();
            if (error == EWOULDBLOCK)
                throw Error(part_path % u" is in use by another download");
            throw file_error(u"Could not lock", part_path, error);
        }
        struct stat by_descriptor {};
        struct stat by_path {};
        if (::fstat(fd, &by_descriptor) == 0 && ::stat(native_part_path.constData(), &by_path) == 0 &&
            by_descriptor.st_dev == by_path.st_dev && by_descriptor.st_ino == by_path.st_ino) {
            lock_fd = ::dup(fd);
            if (lock_fd < 0) {
                const int error = errno;
                close_all();
                throw file_error(u"Could not open", part_path, error);
            }
            buffer = std::make_unique<char[]>(size_t(write_buffer_size));
            return;
        }
        close_all();
        if (!create)
            throw Error(part_path % u" was completed or moved by another download");
    }
    throw Error(part_path % u" keeps being replaced by another download");
}

PartFile::~PartFile()
{
    try {
        if (fd >= 0)
            flush();
    } catch (...) {
        // Already failing: what could not be written is fetched again later.
    }
    close_all();
}

void PartFile::close_all()
{
    writeback.reset();
    if (fd >= 0)
        ::close(fd);
    if (lock_fd >= 0)
        ::close(lock_fd);
    fd = -1;
    lock_fd = -1;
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
    keep({});
    written = 0;
    writeback = std::make_unique<WriteBack>(fd, 0);
}

void PartFile::append_from(qint64 offset)
{
    if (size() != offset)
        throw Error(part_path % u" changed while the request was under way");
    if (::lseek(fd, off_t(offset), SEEK_SET) < 0)
        throw file_error(u"Could not seek in", part_path, errno);
    written = offset;
    writeback = std::make_unique<WriteBack>(fd, offset);
}

Validators PartFile::validators() const
{
    return read_validators(fd, part_path);
}

void PartFile::keep(const Validators &validators)
{
    if (!validators.is_empty()) {
        const QByteArray value = validators.encoded();
        if (part_file_calls.fsetxattr(fd, validators_attribute, value.constData(), size_t(value.size()), 0) ==
            0)
            return;
        if (errno != ENOTSUP)
            throw validators_error(part_path, errno);
        write_validators_file(part_path, value);
        return;
    }
    if (part_file_calls.fremovexattr(fd, validators_attribute) == 0 || errno == ENODATA)
        return;
    if (errno != ENOTSUP)
        throw validators_error(part_path, errno);
    if (::unlink(QFile::encodeName(validators_file_path(part_path)).constData()) != 0 && errno != ENOENT)
        throw validators_error(part_path, errno);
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
    if (writeback)
        if (const int error = writeback->advance(written))
            throw file_error(u"Could not write", part_path, error);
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
    flush();
    // The final name only ever names bytes that are on disk.
    if (writeback)
        if (const int error = writeback->finish(true))
            throw file_error(u"Could not write", part_path, error);
    if (part_file_calls.fdatasync(fd) != 0)
        throw file_error(u"Could not write", part_path, errno);
    const int result = ::close(fd);
    fd = -1;
    if (result != 0)
        throw file_error(u"Could not close", part_path, errno);
    if (::rename(native_part_path.constData(), QFile::encodeName(final_path).constData()) != 0)
        throw file_error(QString(u"Could not rename " % part_path % u" to"), final_path, errno);
    // The validators guarded the partial file only. Failing to drop them
    // costs nothing: the file is complete.
    part_file_calls.fremovexattr(lock_fd, validators_attribute);
    close_all();
    remove_stray_validators_file(part_path);

    // And the rename itself lasts through a power cut.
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

void remove_other_partial_files(const QString &final_path, const QString &own_part_path)
{
    const qsizetype slash = final_path.lastIndexOf(u'/');
    // "{name}." as it is on disk
    const QByteArray name = QFile::encodeName(final_path.sliced(slash + 1)) + '.';
    const QByteArray own = QFile::encodeName(own_part_path.sliced(slash + 1));
    const QByteArray suffix = ".part";
    const QByteArray side_suffix = ".meta";
    // A name shortened for its partial file may be shared by other final names.
    if (own.size() != name.size() + digest_length + suffix.size() || !own.startsWith(name))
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
            !(side_file || entry_name.endsWith(suffix)) || entry_name == own)
            continue;
        const QByteArrayView digest = entry_name.sliced(name.size(), digest_length);
        if (!std::all_of(digest.begin(), digest.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        const QString part_path = QFile::decodeName((slash < 0 ? QByteArray() : folder) +
                                                    entry_name.chopped(suffix.size()).toByteArray() + suffix);
        if (side_file) {
            remove_stray_validators_file(part_path);
            continue;
        }
        const int part = ::openat(folder_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (part < 0)
            continue;
        struct stat opened {};
        struct stat by_name {};
        // Locked, as PartFile locks, and still under that name: no download
        // writes it, and none can start to once it is unlinked.
        if (::fstat(part, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(part, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(folder_fd, entry->d_name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(opened, by_name) && ::unlinkat(folder_fd, entry->d_name, 0) == 0)
            remove_stray_validators_file(part_path);
        ::close(part);
    }
    ::closedir(listing);
}

qint64 existing_size(const QString &part_path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(part_path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return qint64(status.st_size);
}

QString partial_file_path(const QString &final_path, const QString &part_link)
{
    const QByteArray digest =
        QCryptographicHash::hash(part_link.toUtf8(), QCryptographicHash::Sha256).toHex().first(digest_length);
    const QString suffix = u'.' % QString::fromLatin1(digest) % u".part";
    const qsizetype slash = final_path.lastIndexOf(u'/');
    const QStringView name = QStringView(final_path).sliced(slash + 1);
    // The longest start of the name, in whole characters, that fits with the
    // suffix. Every character takes at least a byte, so the pass ends within
    // max_name_bytes characters, however long the name.
    const qsizetype budget = max_name_bytes - suffix.size();
    qsizetype kept = 0;
    qsizetype bytes = 0;
    while (kept < name.size()) {
        const qsizetype units =
            kept + 1 < name.size() && name[kept].isHighSurrogate() && name[kept + 1].isLowSurrogate() ? 2 : 1;
        bytes += QFile::encodeName(name.sliced(kept, units).toString()).size();
        if (bytes > budget)
            break;
        kept += units;
    }
    return final_path.first(slash + 1) % name.first(kept) % suffix;
}

int partial_file_threads_running()
{
    return threads_running;
}

QString validators_file_path(const QString &part_path)
{
    return part_path.chopped(5) % u".meta";
}

void check_final_name(const QString &final_path)
{
    const QString final_name = final_path.sliced(final_path.lastIndexOf(u'/') + 1);
    // Every character takes at least a byte: a longer name is not encoded at all.
    if (final_name.size() > max_name_bytes || QFile::encodeName(final_name).size() > max_name_bytes)
        throw Error(u"The file name is too long (" % QString::number(final_name.size()) % u" characters): " %
                    (final_name.size() > 60 ? QString(final_name.first(57) % u"...") : final_name));
    // A final name shaped like another link's partial file, or its validators
    // file, would replace it. A QRegularExpression is reentrant, not
    // thread-safe: each download thread keeps its own.
    static thread_local const QRegularExpression partial_name(
        QStringLiteral(R"re(\.[0-9a-f]{8}\.(part|meta)$)re"));
    if (partial_name.match(final_name).hasMatch())
        throw Error(u"The file name is reserved for unfinished downloads: " % final_name);
}
