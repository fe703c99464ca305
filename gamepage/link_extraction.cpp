#include "gamepage/link_extraction.h"

#include "base/error.h"
#include "net/html.h"
#include "net/http_client.h"

namespace {

// Reading runs on its own thread, so the bound is generous: it only keeps a
// hostile page from occupying a processor for long.
constexpr std::chrono::seconds extraction_parse_budget{5};

// No game has more parts; each link becomes a check box on the GUI thread.
constexpr qsizetype max_part_links = 1000;

const QByteArray browser_user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                                      "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

QStringList collect_links(const QString &url, const QString &domain, std::chrono::milliseconds timeout,
                          const std::atomic<bool> *abort)
{
    net::Request request;
    request.url = url;
    request.headers.append({"User-Agent", browser_user_agent});
    request.timeout = timeout;
    request.abort = abort;
    request.body_limit = net::max_page_size;
    const net::Response response = net::get(request);
    if (response.status != 200)
        throw Error(QStringLiteral("Failed to fetch page, status code: %1").arg(response.status));

    net::ParseLimits limits;
    limits.abort = abort;
    limits.deadline = std::chrono::steady_clock::now() + extraction_parse_budget;
    QStringList links;
    for (const std::optional<QString> &href : net::spoiler_link_hrefs(response.text(), limits)) {
        // The domain test is made on the value as written, before trimming.
        if (!href || href->isEmpty() || !href->contains(domain))
            continue;
        const QString link = href->trimmed();
        if (link.isEmpty())
            continue;
        if (links.size() == max_part_links)
            throw Error(u"the page has more than " % QString::number(max_part_links) % u" part links");
        links.append(link);
    }
    return links;
}

constexpr QStringView extraction_error = u"Error extracting links: ";

} // namespace

QStringList extract_links(const QString &url, const QString &file_host_domain,
                          std::chrono::milliseconds timeout, const std::atomic<bool> *abort)
{
    return with_error_prefix(extraction_error,
                             [&] { return collect_links(url, file_host_domain, timeout, abort); });
}

LinkExtractionThread::LinkExtractionThread(const QString &game_url, const QString &file_host_domain)
    : game_url(game_url)
    , file_host_domain(file_host_domain)
{}

void LinkExtractionThread::run()
{
    try {
        // A failure to hand the links on is reported like one to find them.
        with_error_prefix(extraction_error, [&] {
            const QStringList links =
                collect_links(game_url, file_host_domain, std::chrono::seconds(30), &aborted);
            emit finished(true, links, QString());
        });
    } catch (const Error &error) {
        emit finished(false, QStringList(), error.message());
    }
}
