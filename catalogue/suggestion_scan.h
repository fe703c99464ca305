// Which names hold a query, and which begin with it: the three scans of the
// index (by the summaries alone, name by name, or through all the text at
// once) and the choice between them.

#pragma once

#include <QByteArray>

#include <vector>

namespace suggestion {

// The index as the scans read it (see SuggestionIndex for each part).
struct IndexedNames {
    const std::vector<quint64> &summaries;
    const std::vector<qsizetype> &starts;
    const std::vector<quint64> &heads;
    const char *text;
};

// Per name whether it holds the query and whether it begins with it, one
// bit each.
struct NameHits {
    std::vector<quint64> matched;
    std::vector<quint64> prefixed;
};

// The names that hold the needle (a query in UTF-8), among those marked in
// `narrow_to` when it is given; `candidates` is how many names that leaves.
NameHits scan_names(const QByteArray &needle, const IndexedNames &index, const quint64 *narrow_to,
                    qsizetype candidates);

} // namespace suggestion
