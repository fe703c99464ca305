#include "download/file_host_page.h"

#include "base/error.h"
#include "net/http_client.h"

#include <QRegularExpression>

QString find_download_link(const QString &page_url, const std::atomic<bool> *abort,
                           std::chrono::milliseconds timeout)
{
    return with_error_prefix(u"Error finding download link: ", [&] {
        const net::Response response = net::get({
            .url = page_url,
            .headers = {{"User-Agent", file_host_user_agent}},
            .timeout = timeout,
            .abort = abort,
        });
        if (response.status == 200) {
            const QString link = download_link_in_page(response.text());
            if (!link.isEmpty())
                return link;
        }
        throw Error(QStringLiteral("No download link found in page"));
    });
}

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
