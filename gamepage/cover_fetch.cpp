#include "gamepage/cover_fetch.h"

#include "net/html.h"
#include "net/http_client.h"

namespace {

// The cover load sends no header of its own and refuses client and server errors.
net::Response fetch(const QString &url, std::chrono::milliseconds timeout)
{
    net::Request request;
    request.url = url;
    request.timeout = timeout;
    net::Response response = net::get(request);
    if (response.status >= 400 && response.status <= 599)
        throw net::status_error(response.status, url);
    return response;
}

CoverFetch failed(const QString &reason)
{
    CoverFetch result;
    result.outcome = CoverFetch::Outcome::Failed;
    result.reason = reason;
    return result;
}

} // namespace

CoverFetch fetch_cover(const QString &game_url, std::chrono::milliseconds timeout)
{
    try {
        const net::ImageLookup image = net::first_image_source(fetch(game_url, timeout).text());
        switch (image.result) {
        case net::ImageLookup::Result::NoImage: {
            CoverFetch result;
            result.outcome = CoverFetch::Outcome::NoImage;
            return result;
        }
        case net::ImageLookup::Result::NoSource:
            return failed(QStringLiteral("'src'"));
        case net::ImageLookup::Result::Source:
            break;
        }
        // The address is used as written: a relative one fails in the client.
        CoverFetch result;
        result.outcome = CoverFetch::Outcome::Picture;
        result.data = fetch(image.src, timeout).body;
        return result;
    } catch (const Error &error) {
        return failed(error.message());
    } catch (const std::exception &error) {
        return failed(QString::fromUtf8(error.what()));
    }
}
