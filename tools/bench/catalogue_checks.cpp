// The catalogue bench's checks of the fast paths against the plain rules
// they stand for.

#include "catalogue_checks.h"

#include "base/text.h"
#include "catalogue/display_name.h"
#include "catalogue/suggestion_index.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace catalogue_bench {

namespace {

// The ranking as a plain scan states it: every name lower-cased, searched,
// and all matches sorted stably.
SuggestionIndex::Matches plain_scan(const QStringList &lower_names, const QList<qsizetype> &lengths,
                                    const QString &query, qsizetype limit)
{
    struct Found {
        // Negated because false sorts before true, which puts prefix matches first.
        bool not_prefix;
        qsizetype length;
        qsizetype index;
    };
    std::vector<Found> found;
    for (qsizetype i = 0; i < lower_names.size(); ++i) {
        const qsizetype at = lower_names.at(i).indexOf(query);
        if (at >= 0)
            found.push_back({at != 0, lengths.at(i), i});
    }
    // Equal keys keep the order of the names, since the matches were collected by rising index.
    // For "star", the names "star" and "stardust" come before the shorter "a star", which only
    // contains it.
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return std::tie(a.not_prefix, a.length) < std::tie(b.not_prefix, b.length);
    });
    SuggestionIndex::Matches matches;
    // Counts all matches; the limit cuts only the list shown.
    matches.total = qsizetype(found.size());
    for (qsizetype i = 0; i < std::min<qsizetype>(limit, matches.total); ++i)
        matches.shown.append(found[i].index);
    return matches;
}

} // namespace

// The two lists must run in parallel: names.at(i) is checked against the name worked out from
// outcome.games.at(i), so there must be at least as many games as names.
qsizetype check_display_names(const CatalogueOutcome &outcome, const QStringList &names)
{
    qsizetype differing = 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.at(i) != display_name_by_patterns(outcome.games.at(i).name))
            ++differing;
    }
    std::printf("display names against the regular expressions: %lld names, %lld differing\n",
                qlonglong(names.size()), qlonglong(differing));
    return differing;
}

qsizetype check_ranking(const QStringList &names)
{
    // Prepared once, because each query scans all the names.
    QStringList lower_names;
    QList<qsizetype> lengths;
    for (const QString &name : names) {
        // Lone surrogates are replaced before lower-casing, while the length below is counted in
        // code points on the name as given.
        lower_names.append(full_lower_case(with_lone_surrogates_replaced(name)));
        lengths.append(code_point_count(name));
    }
    SuggestionIndex index(names);
    qsizetype compared = 0;
    qsizetype differing = 0;
    // Every query the typing measurements make, in the order they are typed.
    for (const char *text :
         {"e",     "re",     "war",     "the ", "crown of", "v2", "zzz", "s", "st", "sta", "star",
          "star ", "star o", "star of", "sta",  "s",        "q",  "qu",  "a", "al", "alc"}) {
        const QString query = search_query(QString::fromUtf8(text));
        // Texts that leave nothing to search for are skipped and not counted as compared.
        if (query.isEmpty())
            continue;
        const SuggestionIndex::Matches got = index.find(query, 30);
        const SuggestionIndex::Matches want = plain_scan(lower_names, lengths, query, 30);
        ++compared;
        // The shown lists are compared in order, so the same matches ranked differently count as a
        // difference. The total also covers matches beyond the 30 shown.
        if (got.shown != want.shown || got.total != want.total)
            ++differing;
    }
    std::printf("ranking against a plain scan: %lld queries, %lld differing\n", qlonglong(compared),
                qlonglong(differing));
    return differing;
}

} // namespace catalogue_bench
