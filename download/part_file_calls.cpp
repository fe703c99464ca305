// The real system calls behind PartFileCalls, and the wording of their
// failures shared by every room of the partial file.
#include "download/part_file_calls.h"

#include <QStringBuilder>

#include <system_error>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

// Captureless lambdas convert to the struct's plain function pointers. Each one only converts the
// integer types and leaves errno as the system call set it, since callers read it straight after a
// failure.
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

QString system_message(int error_number)
{
    return QString::fromStdString(std::generic_category().message(error_number));
}

// The error number is an argument because a close between the failure and this call could
// overwrite errno.
Error file_error(QStringView what, const QString &path, int error_number)
{
    return Error(what % u' ' % path % u": " % system_message(error_number));
}

int reopened(int fd, int flags)
{
    // The /proc entry leads to the open file itself, even after a rename, and opening it gives a
    // separate file position and lock, which dup would share. The entry is a link, so O_NOFOLLOW
    // in flags would make this fail.
    return ::open(QByteArray("/proc/self/fd/" + QByteArray::number(fd)).constData(), flags | O_CLOEXEC);
}
