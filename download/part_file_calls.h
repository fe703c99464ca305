#pragma once

// The system calls through which a partial file reaches the disk, and how
// their failures read. Every room of the partial file goes through these, so
// that a test can play a failing disk in one place.

#include "base/error.h"

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>

// The system calls through which a partial file keeps its bytes and its
// validators. Tests put stand-ins here to play a failing disk or a file
// system without extended attributes; nothing else changes them.
struct PartFileCalls {
    qint64 (*write)(int fd, const void *data, std::size_t size);
    int (*fdatasync)(int fd);
    int (*sync_file_range)(int fd, qint64 offset, qint64 count, unsigned int flags);
    qint64 (*fgetxattr)(int fd, const char *name, void *value, std::size_t size);
    int (*fsetxattr)(int fd, const char *name, const void *value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char *name);
};
extern PartFileCalls part_file_calls;

// How many threads left behind by ended transfers may still make these
// calls: a test waits for none before it puts the real calls back.
int partial_file_threads_running();

// Never follows a link nor blocks on a FIFO put where a file of ours belongs.
inline constexpr int part_open_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

inline bool same_file(const struct stat &one, const struct stat &other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

QString system_message(int error_number);
// "what path: the system's message".
Error file_error(QStringView what, const QString &path, int error_number);

// The same file opened anew: a descriptor that shares neither the file
// position nor the lock, so that a thread left to finish after a stop holds
// no lock that a new transfer of the file would meet. -1 when it cannot.
int reopened(int fd, int flags);
