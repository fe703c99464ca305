#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The display names prepared for type-ahead search: each one lower-cased
// and measured once, so that a keystroke only scans and sorts.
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
    // `limit` of them. The query must already be lower-cased and trimmed.
    Matches find(const QString &query, qsizetype limit) const;

private:
    QStringList names;
    QStringList lower_names;
    QList<qsizetype> lengths; // in code points
};

// The search text as it is matched: lower-cased, then trimmed of Unicode
// white space. Empty when nothing is left to search for.
QString search_query(const QString &text);
