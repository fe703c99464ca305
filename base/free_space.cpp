/*
 * Asks statvfs() for the space open to unprivileged users, repeating the call when a signal
 * interrupts it.
 */
#include "base/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

std::optional<std::uint64_t> free_bytes(const QString &folder)
{
    const QByteArray path = folder.toLocal8Bit();
    struct statvfs info {};
    int result = 0;
    do {
        result = ::statvfs(path.constData(), &info);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return std::nullopt;
    // Widened first, so the product is computed in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}
