// The catalogue bench's checks of the fast paths against the plain rules
// they stand for: display names against the regular expressions, and the
// suggestion index against a scan of every name.

#pragma once

#include "catalogue/catalogue_file.h"

#include <QStringList>

namespace catalogue_bench {

// Prints how many of the names differ from the regular expressions' names; returns that count.
qsizetype check_display_names(const CatalogueOutcome &outcome, const QStringList &names);
// Prints how many of the bench's queries rank differently from a plain scan; returns that count.
qsizetype check_ranking(const QStringList &names);

} // namespace catalogue_bench
