// Where an entry may land: its path split into names that never climb out,
// a link's target checked against its depth, and folders opened one by one
// under the game's folder, never through a symbolic link.

#include "install/confined_paths.h"

#include "base/error.h"
#include "install/unpack_faults.h"

#include <QStringBuilder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace unpack {

// "a//b/./c" gives a, b and c, while a ".." is refused even where it would stay inside, as in
// "a/../b". A path such as "." passes with no names at all, so the list can be empty.
QList<QByteArray> path_parts(const QByteArray &raw, const QString &shown)
{
    if (raw.startsWith('/'))
        throw Error(outside(shown));
    QList<QByteArray> parts;
    for (const QByteArray &part : raw.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            throw Error(outside(shown));
        parts.append(part);
    }
    return parts;
}

void check_link_target(const QByteArray &target, qsizetype depth, const QString &shown)
{
    if (target.isEmpty() || target.startsWith('/'))
        throw Error(outside(shown));
    // depth is the number of levels the target may still climb. At depth 2, "../../x" uses both
    // and passes, "../../../x" takes depth to -1 and throws, and "x/.." throws because a name has
    // already ended the climb.
    bool climbing = true;
    for (const QByteArray &part : target.split('/')) {
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!climbing || --depth < 0)
                throw Error(outside(shown));
        } else {
            climbing = false;
        }
    }
}

FileDescriptor open_folders(int root, const QList<QByteArray> &parts, qsizetype count, bool create,
                            const QString &shown)
{
    // The walk starts from a duplicate, since each step closes the folder it leaves and root
    // belongs to the caller. With count 0 the duplicate itself is returned.
    FileDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i < count; ++i) {
        const char *name = parts.at(i).constData();
        // EEXIST says only that the name is taken, perhaps by a file or a link; the open below
        // decides whether it will do.
        if (create && ::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
            throw Error(system_error(u"cannot make the folder of " % shown, errno));
        // O_NOFOLLOW guards only the last name of a path, so opening one name at a time extends it
        // to every level.
        FileDescriptor next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                throw Error(outside(shown));
            throw Error(system_error(u"cannot open the folder of " % shown, errno));
        }
        current = std::move(next);
    }
    return current;
}

void clear_name(int folder, const char *name, const QString &shown)
{
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(status.st_mode))
        throw Error(damaged(shown, QStringLiteral("a folder of the same name is there")));
    if (::unlinkat(folder, name, 0) != 0)
        throw Error(system_error(u"cannot replace " % shown, errno));
}

} // namespace unpack
