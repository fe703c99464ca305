#include "gamepage/cover_fetch.h"

#include "net/html.h"
#include "net/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds deadline_grace{50};

// The cover load sends no header of its own and refuses client and server errors.
net::Response fetch(const QString &url, std::chrono::milliseconds timeout, Clock::time_point deadline,
                    qsizetype body_limit, const std::atomic<bool> *abort)
{
    net::Request request;
    request.url = url;
    request.timeout = timeout;
    // libcurl's own time limit may fire a millisecond before steady_clock
    // reaches the same point; ending the transfer a little after the budget
    // makes the budget's end certain whichever of them notices.
    request.deadline = deadline + deadline_grace;
    request.body_limit = body_limit;
    request.abort = abort;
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

QString duration_text(std::chrono::milliseconds duration)
{
    const auto ms = duration.count();
    if (ms == 1000)
        return QStringLiteral("1 second");
    if (ms % 1000 == 0)
        return QString::number(ms / 1000) % u" seconds";
    return QString::number(double(ms) / 1000.0) % u" seconds";
}

} // namespace

CoverFetch fetch_cover(const QString &game_url, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds budget, const std::atomic<bool> *abort)
{
    // The picture usually comes from the page's own server, over its connection.
    const net::Session session;
    const Clock::time_point deadline = Clock::now() + budget;
    const QString past_budget = u"the cover took longer than " % duration_text(budget);
    try {
        const QString page = fetch(game_url, timeout, deadline, net::max_page_size, abort).text();
        net::ParseLimits limits;
        limits.abort = abort;
        limits.deadline = std::min(deadline, Clock::now() + cover_parse_budget);
        const net::ImageLookup image = net::first_image_source(page, limits);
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
        if (Clock::now() >= deadline)
            return failed(past_budget);
        // The address is used as written: a relative one fails in the client.
        CoverFetch result;
        result.outcome = CoverFetch::Outcome::Picture;
        result.data = fetch(image.src, timeout, deadline, max_cover_picture_size, abort).body;
        return result;
    } catch (const Error &error) {
        if (Clock::now() >= deadline)
            return failed(past_budget);
        return failed(error.message());
    } catch (const std::exception &error) {
        return failed(QString::fromUtf8(error.what()));
    }
}

CoverFetchThread::CoverFetchThread(const QString &game_url, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds budget)
    : game_url(game_url)
    , timeout(timeout)
    , budget(budget)
{}

void CoverFetchThread::run()
{
    const CoverFetch cover = fetch_cover(game_url, timeout, budget, &aborted);
    switch (cover.outcome) {
    case CoverFetch::Outcome::Picture:
        picture_arrived(cover.data);
        return;
    case CoverFetch::Outcome::NoImage:
        emit no_image_found();
        return;
    case CoverFetch::Outcome::Failed:
        emit fetch_failed(cover.reason);
        return;
    }
}
