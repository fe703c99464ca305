#pragma once

// How the unpacking words what went wrong, for "Install error: {reason}":
// shared by the reading, the checks and the writing of entries, so that one
// fault reads the same from each.

#include <QString>

namespace unpack {

QString damaged(const QString &entry, const QString &why);
QString outside(const QString &entry);
QString system_error(const QString &what, int error_number);
QString file_name_of(const QString &path);

} // namespace unpack
