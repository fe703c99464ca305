// One request for a file, answered into its partial file: the range and
// If-Range asked for, every check of the answer against the partial file,
// and the chunks written as they arrive.
#include "download/file_request.h"

#include "base/error.h"
#include "download/file_host_page.h"
#include "download/partial_file.h"
#include "download/space_check.h"
#include "net/http_client.h"
#include "net/http_headers.h"

#include <QStringBuilder>

#include <climits>
#include <memory>

namespace {

int percent(qint64 downloaded, qint64 total)
{
    // Divided first, then scaled: 29 of 100 gives 28 (28.999999999999996).
    const double value = double(downloaded) / double(total) * 100.0;
    return value >= double(INT_MAX) ? INT_MAX : int(value);
}

// size: the whole file's, when the answer tells it.
Validators validators_of(const net::Headers &headers, qint64 size)
{
    Validators validators;
    const QByteArray etag = headers.value("etag");
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        validators.etag = etag;
    validators.last_modified = headers.value("last-modified");
    validators.size = size;
    return validators;
}

// One request for the file, continuing the partial file when `resume` and
// it holds any bytes: what the answer says, and the partial file it is
// written to. A partial file that holds bytes of another version of the
// file, or more than the whole file, or validators that cannot be trusted,
// is written anew by one more request.
class FileRequest {
public:
    FileRequest(const FileFetch &fetch, bool resume)
        : fetch(fetch)
        , offset(resume ? existing_size(fetch.part_path) : 0)
        , kept(offset > 0 ? kept_validators(fetch.part_path) : std::optional(Validators{}))
    {}

    void run();

private:
    // False when the partial file is to be written anew.
    bool fetch_into_partial_file();
    net::Request request() const;
    // net::get_streamed's two callbacks.
    bool on_response(int status, const net::Headers &headers);
    void on_chunk(QByteArrayView chunk);
    // A 416 to a continuation; true when it settles the request.
    bool take_unsatisfiable(const net::Headers &headers);
    // Checks a 206 against the range asked for; false when the partial file
    // is to be written anew.
    bool take_partial_answer(const net::Headers &headers, qint64 length, Validators &answered);
    void open_file(bool append, const Validators &answered);

    const FileFetch &fetch;
    const qint64 offset;
    // Nothing when the partial file's validators cannot be trusted.
    const std::optional<Validators> kept;

    std::unique_ptr<PartFile> file;
    bool already_complete = false;
    bool start_anew = false;
    qint64 downloaded = 0;
    qint64 total = 0;
    qint64 range_end = -1; // the file's size as a 206 announces it; -1 when unknown
    // A content-coded body is reported by its coded bytes, which its total
    // counts: received, and never past it.
    bool coded = false;
    qint64 received = 0;
    qint64 reported = 0;
};

net::Request FileRequest::request() const
{
    net::Request request{
        .url = fetch.link,
        .headers = {{"User-Agent", file_host_user_agent},
                    {"Referer", QByteArray("https://" + fetch.file_host_domain.toUtf8() + '/')}},
        .timeout = fetch.timeout,
        .encoding = net::Encoding::Identity,
        .abort = fetch.abort,
    };
    if (offset > 0) {
        request.headers.append({"Range", "bytes=" + QByteArray::number(offset) + '-'});
        // A server whose file has changed since answers 200 with all of it.
        if (!kept->condition().isEmpty())
            request.headers.append({"If-Range", kept->condition()});
    }
    return request;
}

bool FileRequest::take_unsatisfiable(const net::Headers &headers)
{
    const auto range = net::parse_content_range(headers.value("content-range"));
    if (!range || range->first >= 0 || range->complete < 0)
        return false;
    // Longer than the whole file, or of another version than the one it
    // holds (a server may answer 416 whatever If-Range says): no prefix of
    // the file.
    if (range->complete < offset || kept->contradicted_by(validators_of(headers, range->complete))) {
        start_anew = true;
        return true;
    }
    if (range->complete != offset)
        return false;
    // The partial file already holds the whole file: only the rename is missing.
    file = std::make_unique<PartFile>(fetch.part_path, false, fetch.abort);
    if (file->size() != offset || file->validators() != kept)
        throw Error(fetch.part_path % u" changed while the request was under way");
    already_complete = true;
    return true;
}

bool FileRequest::take_partial_answer(const net::Headers &headers, qint64 length, Validators &answered)
{
    // Only a remainder that starts where the partial file ends and runs to
    // the end of the file can be appended; without a range asked for, only
    // the whole file from its first byte is usable.
    const QByteArray content_range = headers.value("content-range");
    const auto range = net::parse_content_range(content_range);
    const bool lines_up =
        range && range->first == offset && range->complete >= 0 && range->last + 1 == range->complete;
    const QString shown = QString::fromLatin1(content_range);
    if (!lines_up && offset > 0)
        throw Error(u"The server's partial answer (Content-Range \"" % shown %
                    u"\") does not continue the partial file at byte " % QString::number(offset));
    if (!lines_up)
        throw Error(u"The server sent part of the file (Content-Range \"" % shown %
                    u"\") without being asked for a range");
    if (offset > 0 && coded)
        throw Error(u"The server's partial answer is content-coded (" %
                    QString::fromLatin1(headers.value("content-encoding")) % u") and cannot be appended");
    if (!coded && headers.contains("content-length") && length != range->last - range->first + 1)
        throw Error(u"The server's Content-Length " % QString::number(length) %
                    u" does not match its Content-Range \"" % shown % u'"');
    if (!coded) {
        range_end = range->complete;
        // Also when the body comes without a Content-Length.
        total = range->complete;
    }
    answered.size = coded ? -1 : range->complete;
    return !(offset > 0 && kept->contradicted_by(answered));
}

void FileRequest::open_file(bool append, const Validators &answered)
{
    downloaded = append ? offset : 0;
    reported = downloaded;
    file = std::make_unique<PartFile>(fetch.part_path, !append, fetch.abort);
    if (!append) {
        file->start_anew();
        file->keep(answered);
        return;
    }
    file->append_from(offset);
    if (file->validators() != kept)
        throw Error(fetch.part_path % u" changed while the request was under way");
    // A partial file from before validators were kept gets them now.
    if (kept->is_empty())
        file->keep(answered);
}

bool FileRequest::on_response(int status, const net::Headers &headers)
{
    if (status == 416 && offset > 0 && take_unsatisfiable(headers))
        return false;
    if (status != 200 && status != 206)
        throw Error(u"Download failed, status code: " % QString::number(status));

    const qint64 length = net::content_length(headers);
    coded = net::content_coded(headers);
    // A 200 carries the whole file, also when a range was asked for.
    Validators answered = validators_of(headers, !coded && headers.contains("content-length") ? length : -1);
    total = length;
    if (status == 206 && !take_partial_answer(headers, length, answered)) {
        start_anew = true;
        return false;
    }
    // Before the first byte: the rest of the file must fit, whether it
    // continues the partial file or replaces it.
    if (!coded && total > 0)
        require_free_space(fetch.final_path, total - offset);
    open_file(status == 206 && offset > 0, answered);
    return true;
}

void FileRequest::on_chunk(QByteArrayView chunk)
{
    if (range_end >= 0 && downloaded + chunk.size() > range_end)
        throw Error(QStringLiteral("The server sent more than the range it announced"));
    file->write(chunk);
    downloaded += chunk.size();
    if (!fetch.progress_callback || total <= 0)
        return;
    // Never above 100 % and never backwards.
    const qint64 done = coded ? received : downloaded;
    if (done > total || done < reported)
        return;
    reported = done;
    fetch.progress_callback(percent(done, total), done, total);
}

bool FileRequest::fetch_into_partial_file()
{
    const bool accepted = net::get_streamed(
        request(), [this](int status, const net::Headers &headers) { return on_response(status, headers); },
        [this](QByteArrayView chunk) { on_chunk(chunk); }, &received);
    if (start_anew)
        return false;
    if (!accepted && !already_complete)
        throw Error(QStringLiteral("The server's answer was refused"));
    if (range_end >= 0 && downloaded != range_end)
        throw Error(u"The server sent " % QString::number(downloaded) % u" of " % QString::number(range_end) %
                    u" bytes");
    file->complete_as(fetch.final_path);
    return true;
}

void FileRequest::run()
{
    // Validators that cannot be read back, or that belong to no part, guard nothing.
    if (kept && fetch_into_partial_file())
        return;
    // Emptied at once, so that no later start continues it either.
    PartFile(fetch.part_path, true).start_anew();
    // Without a range the answer always is the whole file.
    FileRequest(fetch, false).run();
}

} // namespace

void request_file(const FileFetch &fetch, bool resume)
{
    FileRequest(fetch, resume).run();
}
