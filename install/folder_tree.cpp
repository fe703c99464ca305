/*
 * Closes owned descriptors, and removes a tree depth first by names relative to open folders, so
 * that each level works on the folder actually opened and not on a path looked up again.
 */
#include "install/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void FileDescriptor::reset(int other) noexcept
{
    if (fd >= 0)
        ::close(fd);
    fd = other;
}

bool remove_tree(int parent, const QByteArray &name)
{
    if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    // unlinkat refuses a folder with EISDIR on Linux and EPERM under POSIX; any other error is
    // final.
    if (errno != EISDIR && errno != EPERM)
        return false;
    const int folder = ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    // fdopendir owns the descriptor from here on.
    DIR *listing = ::fdopendir(folder);
    if (!listing) {
        ::close(folder);
        return false;
    }
    bool removed = true;
    while (const dirent *item = ::readdir(listing)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
            continue;
        // The call stands before && so that one failure does not spare the remaining items.
        removed = remove_tree(::dirfd(listing), QByteArray(item->d_name)) && removed;
    }
    ::closedir(listing);
    return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0 && removed;
}
