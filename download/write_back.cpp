// The write-back thread of a partial file: starts the written ranges on
// their way to the disk, waits for older ones, and at the end of a transfer
// settles what is left and hands a late failure to the file's guard.
#include "download/write_back.h"

#include "download/flush_thread.h"
#include "download/part_file_calls.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Write-back of the partial file starts after every 8 MiB and is waited for
// two such steps later, so that the fdatasync before the rename finds little
// left to write. The transfer waits for the disk only when more than 64 MiB
// are not yet on it: the page cache stays bounded, and a disk stall shorter
// than that does not hold up the network.
constexpr qint64 writeback_step = 8 * 1024 * 1024;
constexpr qint64 writeback_window = 64 * 1024 * 1024;

std::atomic<int> threads_running = 0;

bool unsupported_range(int result)
{
    return result == EINVAL || result == ENOSYS || result == ESPIPE;
}

} // namespace

int partial_file_threads_running()
{
    return threads_running;
}

WriteBack::WriteBack(int fd, qint64 first, std::shared_ptr<PartGuard> guard, quint64 since,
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

WriteBack::~WriteBack()
{
    ::close(fd);
}

int WriteBack::advance(qint64 written)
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
        const FlushThread::Found found = flush->want(whole);
        take_flush_failure(found.error, found.durable);
    }
    while (failure.error == 0 && !unsupported && written - settled > writeback_window) {
        if (aborted(abort))
            return ECANCELED;
        caught_up.wait_for(lock, abort_poll);
    }
    return failure.error;
}

WriteBack::Failure WriteBack::complete(int part_fd, qint64 written)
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

WriteBack::Failure WriteBack::stop(qint64 written)
{
    std::unique_lock lock(mutex);
    if (ending != Ending::None)
        return {};
    end = std::max(end, written);
    if (flush && failure.error == 0) {
        const FlushThread::Found found = flush->found();
        take_flush_failure(found.error, found.durable);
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

// Under mutex.
void WriteBack::fail(int error, qint64 good)
{
    if (failure.error == 0)
        failure.error = error;
    failure.good = std::min(failure.good, good);
}

// Under mutex: a failed flush fails the transfer as a failed write-back does.
void WriteBack::take_flush_failure(int error, qint64 durable)
{
    if (error != 0)
        fail(error, durable);
}

void WriteBack::increment_settling()
{
    const std::lock_guard lock(guard->mutex);
    ++guard->settling;
}

void WriteBack::decrement_settling()
{
    const std::lock_guard lock(guard->mutex);
    if (--guard->settling == 0)
        guard->cuts.clear();
    guard->settled.notify_all();
}

// Under mutex: starts the threads unless running; false when there is none.
bool WriteBack::start()
{
    if (thread_started)
        return true;
    if (unsupported)
        return false;
    // Without a descriptor or a thread of its own, only the final fdatasync flushes.
    flush = FlushThread::start(fd, first);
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
            flush->stop();
            flush.reset();
        }
        // No thread to spare: the final fdatasync writes everything.
        unsupported = true;
        return false;
    }
    thread_started = true;
    return true;
}

int WriteBack::sync_range(qint64 from, qint64 count, unsigned int flags) const
{
    while (part_file_calls.sync_file_range(fd, from, count, flags) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

void WriteBack::run()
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
            result =
                sync_range(earlier, writeback_step,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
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

// The transfer has ended: what is left is written back and waited for, and
// for the rename flushed, then a failure is dealt with.
void WriteBack::finish(Ending how)
{
    write_back_rest(how);
    const qint64 durable = end_flushing();
    std::unique_lock lock(mutex);
    flush_for_rename(lock, how, durable);
    done = true;
    const Failure found = failure;
    const bool left = how == Ending::Stop || (how == Ending::Complete && abandoned);
    ended.notify_all();
    lock.unlock();
    if (left)
        leave_to_guard(found);
}

// Written back and waited for, up to the end of what was written.
void WriteBack::write_back_rest(Ending how)
{
    std::unique_lock lock(mutex);
    const qint64 last = end;
    if (how == Ending::Quiet || failure.error != 0 || unsupported || last <= settled)
        return;
    const qint64 from = settled;
    lock.unlock();
    const int result = sync_range(
        from, last - from, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    lock.lock();
    if (unsupported_range(result))
        unsupported = true;
    else if (result != 0)
        fail(result, settled);
    else
        settled = last;
}

// Ends the flush thread; returns how far the file is past the disk's cache.
qint64 WriteBack::end_flushing()
{
    if (!flush)
        return first;
    const FlushThread::Found found = flush->stop();
    const std::lock_guard lock(mutex);
    take_flush_failure(found.error, found.durable);
    return found.durable;
}

// For the rename, and for a stop that learns of a failure only by a flush
// (without write-back ranges): the whole file flushed. Under lock.
void WriteBack::flush_for_rename(std::unique_lock<std::mutex> &lock, Ending how, qint64 durable)
{
    const bool flush_now = how == Ending::Complete || (how == Ending::Stop && unsupported);
    if (!flush_now || failure.error != 0)
        return;
    lock.unlock();
    int result;
    while ((result = part_file_calls.fdatasync(fd)) != 0 && errno == EINTR)
        ;
    const int error = result == 0 ? 0 : errno;
    lock.lock();
    if (error != 0 && error != EINVAL)
        fail(error, durable);
}

// A transfer left this to finish: a failure found goes to the file's guard,
// and is applied here when nobody holds the file.
void WriteBack::leave_to_guard(const Failure &found)
{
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
