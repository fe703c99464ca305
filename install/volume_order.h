#pragma once

// The order of a set's volumes as their names number them ("x.part03.rar",
// "x.r01", "x.7z.003"): a set is read in that order, and a gap in the
// numbering is a missing volume, named for the user.

#include "install/archive_set.h"

#include <QList>
#include <QString>

#include <variant>

namespace set_check {

// The volumes in reading order, or why they do not form one whole set.
std::variant<QList<QString>, SetFault> ordered_volumes(const QList<QString> &paths);

} // namespace set_check
