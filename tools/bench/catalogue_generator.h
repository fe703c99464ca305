// The catalogues the bench loads: game paths made of common words, years,
// versions and numerals, so that names and queries look like real ones.

#pragma once

#include <QByteArray>

namespace catalogue_bench {

// The same entries at every run; a smaller catalogue is the start of a larger one.
QByteArray generated_catalogue(int entry_count);

} // namespace catalogue_bench
