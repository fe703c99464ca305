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
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// The attribute's value when the validators did not fit the room the file
// system gives attributes (about 4 KB on ext4) and went to the validators file.
constexpr QByteArrayView in_validators_file = "In the validators file\n";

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

// The validators file of part_path, whole: none when there is none and
// `required` is false; nothing when it cannot be read back whole.
std::optional<Validators> read_validators_file(const QString &part_path, bool required)
{
    const QString path = validators_file_path(part_path);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | open_flags);
    if (fd < 0)
        return errno == ENOENT && !required ? std::optional(Validators{}) : std::nullopt;
    QByteArray value;
    char piece[4096];
    for (;;) {
        const ssize_t count = ::read(fd, piece, sizeof piece);
        if (count == 0)
            break;
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        value.append(piece, count);
    }
    ::close(fd);
    return Validators::parsed(value);
}

// The validators kept with the open partial file at part_path, read whole;
// nothing when what is kept cannot be trusted.
std::optional<Validators> read_validators(int fd, const QString &part_path)
{
    for (;;) {
        const qint64 size = part_file_calls.fgetxattr(fd, validators_attribute, nullptr, 0);
        if (size < 0 && errno == ENOTSUP)
            return read_validators_file(part_path, false);
        // A validators file beside a part without the attribute was copied
        // or left there: it may belong to another version.
        struct stat side {};
        if (size < 0 && errno == ENODATA)
            return ::lstat(QFile::encodeName(validators_file_path(part_path)).constData(), &side) == 0
                       ? std::nullopt
                       : std::optional(Validators{});
        if (size < 0)
            throw file_error(u"Could not read the validators of", part_path, errno);
        QByteArray value(size, Qt::Uninitialized);
        const qint64 read = part_file_calls.fgetxattr(fd, validators_attribute, value.data(), size_t(size));
        if (read >= 0 && value.first(read) == in_validators_file)
            return read_validators_file(part_path, true);
        if (read >= 0)
            return Validators::parsed(value.first(read));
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

std::optional<Validators> kept_validators(const QString &part_path)
{
    const int fd = ::open(QFile::encodeName(part_path).constData(), O_RDONLY | open_flags);
    if (fd < 0)
        return Validators{};
    struct stat status {};
    std::optional<Validators> validators = Validators{};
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

std::optional<Validators> Validators::parsed(QByteArrayView text)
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
    // Empty, cut short or garbled: only what was written reads back the same.
    if (validators.encoded() != text)
        return std::nullopt;
    return validators;
}

namespace {

std::atomic<int> threads_running = 0;

constexpr qint64 no_failure = std::numeric_limits<qint64>::max();
// How often a wait for the disk looks at the abort flag: well within the
// 0.2 s a stop may take.
constexpr std::chrono::milliseconds abort_poll{10};

bool aborted(const std::atomic<bool> *abort)
{
    return abort && abort->load();
}

// As a request ended by the same flag fails.
Error aborted_error()
{
    return Error(QStringLiteral("Transfer aborted"));
}

} // namespace

// What is known of one partial file (by device and inode) across the
// transfers of this process. A transfer that ends leaves its write-back to
// finish on its own; a failure that write-back finds is passed to whoever
// holds the file, or applied by the write-back itself when no one does, so
// that the file never keeps bytes that did not reach the disk.
struct PartGuard {
    // Bytes from `good` on, begun at generation `since`, did not reach the
    // disk. Moot when a cut since then already removed them.
    void report(quint64 since, qint64 good, int failure)
    {
        for (const auto &[generation, at] : cuts)
            if (generation >= since && at <= good)
                return;
        if (good < pending) {
            pending = good;
            error = failure;
        }
    }
    // The file was cut to `at` bytes: what follows is newer than any
    // write-back under way.
    void cut(qint64 at)
    {
        cuts.emplace_back(generation, at);
        ++generation;
        if (at <= pending)
            pending = no_failure;
    }
    // Cuts the file open as fd to the failure reported, if any; returns
    // that failure's errno, else 0.
    int apply(int fd)
    {
        if (pending == no_failure)
            return 0;
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            return errno;
        // Bytes past the size are new: the failure is moot for them.
        const int failure = status.st_size > pending ? error : 0;
        if (failure != 0 && ::ftruncate(fd, off_t(pending)) != 0)
            return errno;
        cut(pending);
        return failure;
    }

    std::mutex mutex;
    std::condition_variable settled;
    int settling = 0; // write-backs of ended transfers still under way
    int holders = 0;  // PartFiles open on the file
    qint64 pending = no_failure;
    int error = 0;
    quint64 generation = 0;
    std::vector<std::pair<quint64, qint64>> cuts; // generation and size; until no write-back settles
};

namespace {

std::mutex guards_mutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<PartGuard>> guards;

std::shared_ptr<PartGuard> guard_of(const struct stat &status, bool create)
{
    const std::lock_guard lock(guards_mutex);
    std::erase_if(guards, [](const auto &entry) { return entry.second.expired(); });
    const std::pair key{status.st_dev, status.st_ino};
    if (!create) {
        const auto found = guards.find(key);
        return found == guards.end() ? nullptr : found->second.lock();
    }
    std::weak_ptr<PartGuard> &entry = guards[key];
    std::shared_ptr<PartGuard> guard = entry.lock();
    if (!guard) {
        guard = std::make_shared<PartGuard>();
        entry = guard;
    }
    return guard;
}

// The same file opened anew: a descriptor that shares neither the file
// position nor the lock, so that a thread left to finish after a stop holds
// no lock that a new transfer of the file would meet.
int reopened(int fd, int flags)
{
    return ::open(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), flags | O_CLOEXEC);
}

} // namespace

// What the flushing thread of a partial file shares with its write-back.
struct FlushState {
    FlushState(int fd, qint64 first)
        : fd(fd)
        , wanted(first)
        , flushed(first)
        , durable(first)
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
            if (failure == 0)
                durable = target;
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

    const int fd;
    std::mutex mutex;
    std::condition_variable wake;
    qint64 wanted;  // everything before it is written
    qint64 flushed; // a flush up to it has ended
    qint64 durable; // everything before it is past the disk's cache too
    int error = 0;
    bool stopping = false;
};

// Hands the written ranges of a file to write-back on a thread of its own,
// started with the first whole range, and flushes the file every flush_step
// bytes on a second one. Both threads own this object and descriptors of
// their own: a transfer that ends without its file complete leaves them to
// finish on its own, so that stopping never waits for the disk.
class WriteBack final : public std::enable_shared_from_this<WriteBack> {
public:
    // fd: a descriptor of the file for this object alone; first: where
    // writing starts in the file; since: the guard's generation then.
    WriteBack(int fd, qint64 first, std::shared_ptr<PartGuard> guard, quint64 since,
              const std::atomic<bool> *abort)
        : fd(fd)
        , first(first)
        , guard(std::move(guard))
        , since(since)
        , abort(abort)
        , wanted(first)
        , started(first)
        , settled(first)
        , end(first)
    {}
    ~WriteBack() { ::close(fd); }
    Q_DISABLE_COPY_MOVE(WriteBack)

    struct Failure {
        int error = 0;
        qint64 good = no_failure; // bytes from here on may not be on disk
    };

    // Everything before `written` is written. Waits while more than
    // writeback_window bytes are not written back. Returns the errno of a
    // failed write-back or flush, ECANCELED when aborted, else 0; a file
    // system without write-back ranges is left to the final fdatasync.
    int advance(qint64 written)
    {
        std::unique_lock lock(mutex);
        end = written;
        const qint64 whole = first + (written - first) / writeback_step * writeback_step;
        if (failure.error != 0 || unsupported || whole <= wanted)
            return failure.error;
        wanted = whole;
        if (!start())
            return 0;
        wake.notify_one();
        if (flush) {
            const std::lock_guard flush_lock(flush->mutex);
            flush->wanted = whole;
            if (flush->error != 0)
                fail(flush->error, flush->durable);
            flush->wake.notify_one();
        }
        while (failure.error == 0 && !unsupported && written - settled > writeback_window) {
            if (aborted(abort))
                return ECANCELED;
            caught_up.wait_for(lock, abort_poll);
        }
        return failure.error;
    }

    // Writes back and flushes everything written, for the rename. Returns
    // what failed; ECANCELED when aborted first, the rest then left to
    // finish on its own.
    Failure complete(int part_fd, qint64 written)
    {
        std::unique_lock lock(mutex);
        end = std::max(end, written);
        if (failure.error != 0)
            return failure;
        ending = Ending::Complete;
        if (!start()) {
            lock.unlock();
            // No thread to spare: the flush is waited for here.
            if (part_file_calls.fdatasync(part_fd) != 0)
                return {errno, first};
            return {};
        }
        wake.notify_one();
        while (!done) {
            if (aborted(abort)) {
                lock.unlock();
                // Counted before the thread may end, which uncounts it.
                increment_settling();
                lock.lock();
                if (!done) {
                    abandoned = true;
                    return {ECANCELED, no_failure};
                }
                lock.unlock();
                decrement_settling();
                lock.lock();
                break;
            }
            ended.wait_for(lock, abort_poll);
        }
        return failure;
    }

    // The transfer ends without its file complete. Returns a failure already
    // known, for the caller to cut the file; otherwise what is still to be
    // written back is left to the thread, which deals with a later failure.
    Failure stop(qint64 written)
    {
        std::unique_lock lock(mutex);
        if (ending != Ending::None)
            return {};
        end = std::max(end, written);
        if (flush && failure.error == 0) {
            const std::lock_guard flush_lock(flush->mutex);
            if (flush->error != 0)
                fail(flush->error, flush->durable);
        }
        if (failure.error != 0 || end == first) {
            ending = Ending::Quiet;
            wake.notify_one();
            return failure;
        }
        lock.unlock();
        increment_settling();
        lock.lock();
        ending = Ending::Stop;
        if (!start()) {
            lock.unlock();
            decrement_settling();
            return {};
        }
        wake.notify_one();
        return {};
    }

private:
    enum class Ending { None, Quiet, Stop, Complete };

    // Under mutex.
    void fail(int error, qint64 good)
    {
        if (failure.error == 0)
            failure.error = error;
        failure.good = std::min(failure.good, good);
    }

    void increment_settling()
    {
        const std::lock_guard lock(guard->mutex);
        ++guard->settling;
    }

    void decrement_settling()
    {
        const std::lock_guard lock(guard->mutex);
        if (--guard->settling == 0)
            guard->cuts.clear();
        guard->settled.notify_all();
    }

    // Under mutex: starts the threads unless running; false when there is
    // none.
    bool start()
    {
        if (thread_started)
            return true;
        if (unsupported)
            return false;
        start_flushing();
        try {
            ++threads_running;
            std::thread([self = shared_from_this()]() mutable {
                self->run();
                // Its descriptors closed before it counts as ended, so that
                // no file of a stopped transfer is still open once none runs.
                self.reset();
                --threads_running;
            }).detach();
        } catch (const std::system_error &) {
            --threads_running;
            if (flush) {
                {
                    const std::lock_guard flush_lock(flush->mutex);
                    flush->stopping = true;
                }
                flush->wake.notify_one();
                flusher.join();
                flush.reset();
            }
            // No thread to spare: the final fdatasync writes everything.
            unsupported = true;
            return false;
        }
        thread_started = true;
        return true;
    }

    // Without a descriptor or a thread of its own, only the final
    // fdatasync flushes.
    void start_flushing()
    {
        const int own = reopened(fd, O_RDONLY);
        if (own < 0)
            return;
        auto state = std::make_shared<FlushState>(own, first);
        try {
            flusher = std::thread([state] { state->run(); });
        } catch (const std::system_error &) {
            return;
        }
        flush = std::move(state);
    }

    int sync_range(qint64 from, qint64 count, unsigned int flags) const
    {
        while (part_file_calls.sync_file_range(fd, from, count, flags) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    }

    static bool unsupported_range(int result)
    {
        return result == EINVAL || result == ENOSYS || result == ESPIPE;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] {
                return ending != Ending::None || (started < wanted && failure.error == 0 && !unsupported);
            });
            if (ending != Ending::None)
                break;
            const qint64 from = started;
            lock.unlock();
            int result = sync_range(from, writeback_step, SYNC_FILE_RANGE_WRITE);
            const qint64 earlier = from - 2 * writeback_step;
            if (result == 0 && earlier >= first)
                result = sync_range(earlier, writeback_step,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                        SYNC_FILE_RANGE_WAIT_AFTER);
            lock.lock();
            started = from + writeback_step;
            if (unsupported_range(result))
                unsupported = true;
            else if (result != 0)
                // Reported once only: it fails the transfer.
                fail(result, settled);
            else
                settled = std::max(settled, from - writeback_step);
            caught_up.notify_all();
        }
        const Ending how = ending;
        lock.unlock();
        finish(how);
    }

    // The transfer has ended: what is left is written back and waited for,
    // and for the rename flushed, then a failure is dealt with.
    void finish(Ending how)
    {
        std::unique_lock lock(mutex);
        const qint64 last = end;
        if (how != Ending::Quiet && failure.error == 0 && !unsupported && last > settled) {
            const qint64 from = settled;
            lock.unlock();
            const int result =
                sync_range(from, last - from,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            lock.lock();
            if (unsupported_range(result))
                unsupported = true;
            else if (result != 0)
                fail(result, settled);
            else
                settled = last;
        }
        lock.unlock();
        qint64 durable = first;
        if (flush) {
            {
                const std::lock_guard flush_lock(flush->mutex);
                flush->stopping = true;
            }
            flush->wake.notify_one();
            flusher.join();
            durable = flush->durable;
            lock.lock();
            if (flush->error != 0)
                fail(flush->error, durable);
            lock.unlock();
        }
        // Without write-back ranges, a stop learns of a failure only by a flush.
        const bool flush_now = how == Ending::Complete || (how == Ending::Stop && unsupported);
        lock.lock();
        if (flush_now && failure.error == 0) {
            lock.unlock();
            int result;
            while ((result = part_file_calls.fdatasync(fd)) != 0 && errno == EINTR)
                ;
            const int error = result == 0 ? 0 : errno;
            lock.lock();
            if (error != 0 && error != EINVAL)
                fail(error, durable);
        }
        done = true;
        const Failure found = failure;
        const bool left = how == Ending::Stop || (how == Ending::Complete && abandoned);
        ended.notify_all();
        lock.unlock();
        if (!left)
            return;
        {
            const std::lock_guard guard_lock(guard->mutex);
            if (found.error != 0) {
                guard->report(since, found.good, found.error);
                // Nobody in this process holds the file; nor does another
                // process if the lock is free.
                if (guard->holders == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    guard->apply(fd);
                    ::flock(fd, LOCK_UN);
                }
            }
        }
        decrement_settling();
    }

    const int fd;
    const qint64 first;
    const std::shared_ptr<PartGuard> guard;
    const quint64 since;
    const std::atomic<bool> *const abort;
    std::shared_ptr<FlushState> flush;
    std::thread flusher; // joined by the write-back thread as it ends
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable caught_up;
    std::condition_variable ended;
    qint64 wanted;  // ranges before it may be started
    qint64 started; // the next range to start
    qint64 settled; // everything before it is written back
    qint64 end;     // everything before it is written
    Failure failure;
    bool unsupported = false;
    bool thread_started = false;
    Ending ending = Ending::None;
    bool done = false;
    bool abandoned = false;
};

PartFile::PartFile(const QString &part_path, bool create, const std::atomic<bool> *abort)
    : abort(abort)
    , part_path(part_path)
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
            guard = guard_of(by_descriptor, true);
            const std::lock_guard lock(guard->mutex);
            ++guard->holders;
            // What an ended transfer's write-back found and could not cut.
            guard->apply(fd);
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
    const QByteArray side_path = QFile::encodeName(validators_file_path(part_path));
    if (validators.is_empty()) {
        if (part_file_calls.fremovexattr(fd, validators_attribute) != 0 && errno != ENODATA &&
            errno != ENOTSUP)
            throw validators_error(part_path, errno);
        const bool attributes = errno != ENOTSUP;
        // Also a stray one beside a file with attributes: it would make the
        // file untrusted.
        if (::unlink(side_path.constData()) != 0 && errno != ENOENT && !attributes)
            throw validators_error(part_path, errno);
        return;
    }
    const QByteArray value = validators.encoded();
    if (part_file_calls.fsetxattr(fd, validators_attribute, value.constData(), size_t(value.size()), 0) == 0)
        return;
    const int error = errno;
    if (error != ENOTSUP && error != ENOSPC && error != E2BIG && error != ERANGE)
        throw validators_error(part_path, error);
    write_validators_file(part_path, value);
    // Too large for the attribute: it names the validators file instead,
    // which is then no stray.
    if (error != ENOTSUP && part_file_calls.fsetxattr(fd, validators_attribute, in_validators_file.data(),
                                                      size_t(in_validators_file.size()), 0) != 0)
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
    writeback.reset();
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
    // Less what an ended transfer's write-back found unwritten and could not cut yet.
    if (const std::shared_ptr<PartGuard> guard = guard_of(status, false)) {
        const std::lock_guard lock(guard->mutex);
        return std::min(qint64(status.st_size), guard->pending);
    }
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
