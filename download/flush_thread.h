#pragma once

// The thread that flushes a partial file out of the disk's own cache while
// its transfer runs, so that the flush before the rename finds little left.

#include <QtGlobal>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

// Flushes the file each time another flush_step bytes are written, until
// stopped. Written back is not yet on disk: a disk's own cache (on a virtual
// machine, the host's page cache, gigabytes of it) holds it until a flush.
class FlushThread final {
public:
    static constexpr qint64 flush_step = 64 * 1024 * 1024;

    struct Found {
        int error = 0;  // of a failed flush; the thread then ends
        qint64 durable; // everything before it is past the disk's cache too
    };

    // Runs on a descriptor of its own for the file open as fd; null when no
    // descriptor or no thread can be had: then only the final fdatasync flushes.
    static std::unique_ptr<FlushThread> start(int fd, qint64 first);
    // Stopped and waited for, if still running; its descriptor closed.
    ~FlushThread();
    Q_DISABLE_COPY_MOVE(FlushThread)

    // Everything before `written` is written. Returns what the thread found so far.
    Found want(qint64 written);
    Found found();
    // Ends the thread and waits for it: the last stretch is left to the
    // fdatasync before the rename. Returns what it found.
    Found stop();

private:
    FlushThread(int fd, qint64 first);
    void run();

    const int fd;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    qint64 wanted;  // everything before it is written
    qint64 flushed; // a flush up to it has ended
    qint64 durable;
    int error = 0;
    bool stopping = false;
};
