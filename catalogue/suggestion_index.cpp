// Building the index: each name lower-cased into one text, measured and
// summarised on every core; and a query's way through the scan and the
// ranking that answer it.

#include "catalogue/suggestion_index.h"

#include "base/text.h"
#include "catalogue/huge_pages.h"
#include "catalogue/parallel_runs.h"
#include "catalogue/suggestion_bits.h"
#include "catalogue/suggestion_ranking.h"
#include "catalogue/suggestion_scan.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

using namespace suggestion;

namespace {

// After the last name: a search reads up to 63 bytes beyond the text's end,
// and 15 beyond a name's.
constexpr qsizetype text_padding = 64;

// Entries per thread and turn while the index is built.
constexpr qsizetype names_per_run = 16384;

// A name's lower-cased text in UTF-8: its size in bytes, and whether the
// name is ASCII (then the text is as long as the name).
struct Lowered {
    qsizetype size;
    bool ascii;
};

Lowered lowered_size(const QString &name)
{
    const char16_t *const units = QStringView(name).utf16();
    if (std::all_of(units, units + name.size(), [](char16_t u) { return u < 0x80; }))
        return {name.size(), true};
    return {full_lower_case(with_lone_surrogates_replaced(name)).toUtf8().size(), false};
}

// Writes a name's lower-cased text in UTF-8 to `out`; returns its summary.
quint64 write_lowered(const QString &name, char *out)
{
    const char16_t *const units = QStringView(name).utf16();
    const qsizetype size = name.size();
    if (size == 0)
        return 0;
    quint64 summary = 0;
    if (std::all_of(units, units + size, [](char16_t u) { return u < 0x80; })) {
        for (qsizetype i = 0; i < size; ++i) {
            const char c = units[i] >= 'A' && units[i] <= 'Z' ? char(units[i] - 'A' + 'a') : char(units[i]);
            out[i] = c;
            summary |= byte_bits[static_cast<unsigned char>(c)];
        }
    } else {
        const QByteArray lowered = full_lower_case(with_lone_surrogates_replaced(name)).toUtf8();
        std::memcpy(out, lowered.constData(), size_t(lowered.size()));
        for (const char c : lowered)
            summary |= byte_bits[static_cast<unsigned char>(c)];
    }
    return summary | quint64(static_cast<unsigned char>(out[0])) << first_byte_shift;
}

} // namespace

SuggestionIndex::SuggestionIndex(const QStringList &display_names)
    : names(display_names)
{
    const qsizetype count = names.size();
    const QString *const in = names.constData();
    assign_fresh(starts, size_t(count) + 1);
    assign_fresh(lengths, size_t(count));
    assign_fresh(summaries, size_t(count));
    // Sizes first, then each name's text at its place; every run writes its
    // own entries only.
    for_each_run(count, names_per_run, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const Lowered lowered = lowered_size(in[i]);
            starts[size_t(i) + 1] = lowered.size;
            const qsizetype length = lowered.ascii ? in[i].size() : code_point_count(in[i]);
            lengths[size_t(i)] = std::min<qsizetype>(length, max_ranked_length);
        }
    });
    bool none_empty = true;
    for (qsizetype i = 0; i < count; ++i) {
        none_empty = none_empty && starts[size_t(i) + 1] > 0;
        starts[size_t(i) + 1] += starts[size_t(i)];
    }
    if (none_empty) {
        heads.assign(size_t(starts.back() / 64) + 2, 0);
        for (qsizetype i = 0; i < count; ++i)
            heads[size_t(starts[size_t(i)] / 64)] |= quint64(1) << (starts[size_t(i)] % 64);
    }
    text = QByteArray(starts.back() + text_padding, Qt::Uninitialized);
    advise_huge_pages(text.data(), size_t(text.size()));
    char *const out = text.data();
    std::memset(out + starts.back(), 0, text_padding);
    for_each_run(count, names_per_run, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            summaries[size_t(i)] = write_lowered(in[i], out + starts[size_t(i)]);
    });
}

SuggestionIndex::Matches SuggestionIndex::find(const QString &query, qsizetype limit)
{
    if (query.isEmpty())
        return Matches();
    const QByteArray needle = query.toUtf8();
    const qsizetype count = qsizetype(summaries.size());

    // A name that holds the query holds every part of it, the last query
    // too: then only the names that held that one need a look.
    const bool narrowing = !last_query.isEmpty() && needle.contains(last_query);
    const quint64 *const narrow_to = narrowing ? last_matches.data() : nullptr;
    qsizetype candidates = count;
    if (narrowing)
        candidates = std::accumulate(last_matches.begin(), last_matches.end(), qsizetype(0),
                                     [](qsizetype sum, quint64 word) { return sum + bit_count(word); });
    NameHits hits =
        scan_names(needle, IndexedNames{summaries, starts, heads, text.constData()}, narrow_to, candidates);
    Matches matches = rank_matches(hits, lengths, limit);
    last_query = needle;
    last_matches = std::move(hits.matched);
    return matches;
}

QString search_query(const QString &text)
{
    return full_lower_case(with_lone_surrogates_replaced(text)).trimmed();
}
