/*
 * Compares the bytes still needed with what the target folder's file system has free, and throws
 * only when the margin would be cut into.
 */
#include "download/space_check.h"

#include "base/error.h"
#include "base/free_space.h"
#include "download/part_naming.h"

#include <QFileInfo>
#include <QStringBuilder>

void require_free_space(const QString &final_path, qint64 need)
{
    // Also keeps a negative need from turning into a huge unsigned number in the cast below.
    if (need <= 0)
        return;
    const QFileInfo file(final_path);
    const std::optional<std::uint64_t> free = free_bytes(file.absolutePath());
    if (!free || fits_with_margin(std::uint64_t(need), *free))
        return;
    // What a writer may use: the margin is ours to keep.
    const qint64 usable = *free > free_space_margin ? qint64(*free - free_space_margin) : 0;
    throw Error(u"Not enough free space for " % file.fileName() % u": " % format_bytes(need) % u" needed, " %
                format_bytes(usable) % u" free.");
}
