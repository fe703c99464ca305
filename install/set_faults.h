#pragma once

// How the check of a set words what it found wrong, for "Install error:
// {reason}": shared by the check of the numbering, of the RAR headers and of
// the 7z and zip listings, so that one fault reads the same from each.

#include "install/archive_set.h"

#include <QString>

#include <cstdint>

namespace set_check {

QString file_name_of(const QString &path);
QString at_byte(std::uint64_t offset);

SetFault damaged(const QString &where, const QString &what);
SetFault ends_early();
SetFault password_fault();
SetFault stopped_fault();
SetFault not_readable(const QString &path);

} // namespace set_check
