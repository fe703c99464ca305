// The two shapes in which a file host's page names the direct address of a
// part, looked for in the page's text.
#include "download/download_link.h"

#include <QRegularExpression>

QString download_link_in_page(const QString &page)
{
    // A QRegularExpression is reentrant, not thread-safe: each download
    // thread keeps its own.
    static thread_local const QRegularExpression window_open(
        QStringLiteral(R"re(window\.open\("([^"]+)"\))re"));
    static thread_local const QRegularExpression download_href(
        QStringLiteral(R"re(href="([^"]*download[^"]*)")re"));
    // A script call anywhere in the page wins over any attribute.
    for (const QRegularExpression *pattern : {&window_open, &download_href}) {
        const QRegularExpressionMatch match = pattern->match(page);
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}
