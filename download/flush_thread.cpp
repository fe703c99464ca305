// The partial file's periodic flush: a thread that waits for another
// flush_step of written bytes, flushes the file and remembers how far the
// disk holds it for good.
#include "download/flush_thread.h"

#include "download/part_file_calls.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<FlushThread> FlushThread::start(int fd, qint64 first)
{
    const int own = reopened(fd, O_RDONLY);
    if (own < 0)
        return nullptr;
    std::unique_ptr<FlushThread> flush(new FlushThread(own, first));
    try {
        flush->thread = std::thread([flush = flush.get()] { flush->run(); });
    } catch (const std::system_error &) {
        return nullptr;
    }
    return flush;
}

FlushThread::FlushThread(int fd, qint64 first)
    : fd(fd)
    , wanted(first)
    , flushed(first)
    , durable(first)
{}

FlushThread::~FlushThread()
{
    if (thread.joinable())
        stop();
    ::close(fd);
}

FlushThread::Found FlushThread::want(qint64 written)
{
    const std::lock_guard lock(mutex);
    wanted = written;
    wake.notify_one();
    return {error, durable};
}

FlushThread::Found FlushThread::found()
{
    const std::lock_guard lock(mutex);
    return {error, durable};
}

FlushThread::Found FlushThread::stop()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
    return {error, durable};
}

void FlushThread::run()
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
