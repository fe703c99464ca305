#include "catalogue/suggestion_index.h"

#include "base/text.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

SuggestionIndex::SuggestionIndex(const QStringList &display_names)
    : names(display_names)
{
    lower_names.reserve(names.size());
    lengths.reserve(names.size());
    for (const QString &name : std::as_const(names)) {
        lower_names.append(full_lower_case(with_lone_surrogates_replaced(name)));
        lengths.append(code_point_count(name));
    }
}

SuggestionIndex::Matches SuggestionIndex::find(const QString &query, qsizetype limit) const
{
    Matches matches;
    if (query.isEmpty())
        return matches;
    // (not a prefix, length, index): ordering by all three is the stable
    // ordering by the first two, so a partial sort is enough.
    std::vector<std::tuple<bool, qsizetype, qsizetype>> found;
    for (qsizetype i = 0; i < lower_names.size(); ++i) {
        const qsizetype at = lower_names.at(i).indexOf(query);
        if (at >= 0)
            found.emplace_back(at != 0, lengths.at(i), i);
    }
    matches.total = qsizetype(found.size());
    const auto shown_end = found.begin() + std::min<qsizetype>(limit, matches.total);
    std::partial_sort(found.begin(), shown_end, found.end());
    matches.shown.reserve(shown_end - found.begin());
    for (auto it = found.begin(); it != shown_end; ++it)
        matches.shown.append(std::get<2>(*it));
    return matches;
}

QString search_query(const QString &text)
{
    return full_lower_case(with_lone_surrogates_replaced(text)).trimmed();
}
