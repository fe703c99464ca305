/*
 * Fetches the page with one blocking request and lets download_link_in_page search the text of a
 * 200 answer; without a link from there it throws.
 */
#include "download/file_host_page.h"

#include "base/error.h"
#include "download/download_link.h"
#include "net/http_client.h"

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
        // Any other status, say 404, reaches the same throw as a 200 page without a link.
        if (response.status == 200) {
            const QString link = download_link_in_page(response.text());
            if (!link.isEmpty())
                return link;
        }
        throw Error(QStringLiteral("No download link found in page"));
    });
}
