#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

// The display names prepared for type-ahead search: each one lower-cased
// and measured once, so that a keystroke only scans. The index remembers
// which names held the last query: a query that contains it (the same text
// with one more letter typed, say) is only looked for among those.
class SuggestionIndex final {
public:
    SuggestionIndex() = default;
    explicit SuggestionIndex(const QStringList &display_names);

    // Whether the index was built from this very list (and it has not
    // changed since).
    bool indexes(const QStringList &display_names) const { return names.isSharedWith(display_names); }

    struct Matches {
        QList<qsizetype> shown; // indices into the names, best first
        qsizetype total = 0;    // every match, shown or not
    };

    // Names holding the query, those that begin with it first, then shorter
    // before longer (in characters), otherwise in catalogue order; at most
    // `limit` of them. The query is as search_query() gives it: lower-cased,
    // trimmed, without unpaired surrogates.
    Matches find(const QString &query, qsizetype limit);

private:
    QStringList names;
    // The lower-cased names in UTF-8, one after the other and followed by
    // padding: name i runs from starts[i] to starts[i + 1]. Both forms being
    // well formed, a query is found in a name's UTF-8 exactly when it is
    // found in its UTF-16, at the start in both or in neither; and Latin
    // letters take half the space.
    QByteArray text;
    std::vector<qsizetype> starts;
    std::vector<qsizetype> lengths; // of the display names, in code points
    // Per name: its first byte in the top 8 bits, below them the bytes it
    // holds as one bit each (see byte_bits in suggestion_bits.h).
    std::vector<quint64> summaries;
    // One bit per byte of text where a name begins; left empty when a name
    // is empty, as a bit cannot mark two names.
    std::vector<quint64> heads;
    QByteArray last_query;             // in UTF-8; empty before the first search
    std::vector<quint64> last_matches; // one bit per name that held it
};

// The search text as it is matched: lower-cased, then trimmed of Unicode
// white space. Empty when nothing is left to search for.
QString search_query(const QString &text);
