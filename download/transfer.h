#pragma once

#include "base/error.h"

#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

// Turning a part link into a file on disk: the file host's intermediate page
// names the direct address, which is then streamed into the download folder.
// Both calls block the calling thread and follow redirects. The time-out
// bounds the connection and each wait for data, not the whole transfer. When
// `abort` is set (from any thread) a running request ends within about a
// second; any file written so far stays as it is.

inline constexpr std::chrono::milliseconds transfer_timeout{30'000};

// The direct address named by the page at page_url: the quoted argument of
// its first window.open("...") call, else the first href="..." value holding
// "download", as written in the page. Throws Error "Error finding download
// link: ..." for any answer but 200, a page naming neither, or a failure.
QString find_download_link(const QString &page_url, const std::atomic<bool> *abort = nullptr,
                           std::chrono::milliseconds timeout = transfer_timeout);

// progress is the whole percentage of downloaded in total, never above 100
// and never falling within one call; downloaded counts every byte of the
// file so far, a continued part included. For a content-coded answer both
// count coded bytes as they arrive, while the file gets the decoded ones.
using ProgressCallback = std::function<void(int progress, qint64 downloaded, qint64 total)>;

// Where the body of `filename` collects until it is complete: beside it, its
// name followed by a short digest of part_link and ".part", the name cut
// short when the whole would not fit the file system. Only transfers given
// the same part link share it.
QString partial_file_path(const QString &final_path, const QString &part_link);

// Where the validators of the partial file at part_path are kept when its
// file system has no extended attributes: the same name ending in ".meta".
QString validators_file_path(const QString &part_path);

// Streams `link` into `filename` (the final path) through its partial file,
// which is put on disk and then renamed to `filename` only once the whole
// body has arrived; a failed transfer keeps the partial file for a later
// continuation. An empty part_link keys the partial file by `link` itself.
// With resume_download, a non-empty partial file is continued with a range
// request, guarded by the validators (ETag, Last-Modified, size) kept with
// it until the rename (in an extended attribute, else in the file named by
// validators_file_path); otherwise it is written anew. A transfer whose
// validators cannot be kept fails before the first byte is written. A partial file that turns out to hold
// another version of the file, or more than the whole file, is written
// anew within the same call. Once the file is complete, the partial files
// other links left for the same name are removed unless a download holds
// them. The file host's own pages, under file_host_domain, are sent as the
// Referer. The callback runs after each 8192-byte chunk when the expected
// total is known. Returns true once the file is complete; throws Error
// "Download error: ..." otherwise, also when the server's answer does not
// line up with the partial file or another download holds the file.
bool download_file(const QString &link, const QString &filename, const QString &file_host_domain,
                   const ProgressCallback &progress_callback = {}, bool resume_download = false,
                   const QString &part_link = {}, const std::atomic<bool> *abort = nullptr,
                   std::chrono::milliseconds timeout = transfer_timeout);

// The system calls through which a partial file keeps its bytes and its
// validators. Tests put stand-ins here to play a failing disk or a file
// system without extended attributes; nothing else changes them.
struct PartFileCalls {
    int (*sync_file_range)(int fd, qint64 offset, qint64 count, unsigned int flags);
    qint64 (*fgetxattr)(int fd, const char *name, void *value, std::size_t size);
    int (*fsetxattr)(int fd, const char *name, const void *value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char *name);
};
extern PartFileCalls part_file_calls;

// The pure pieces of the two calls above, exposed for the fuzz targets.

// The direct address find_download_link takes from a page's text; empty
// when the page names none.
QString download_link_in_page(const QString &page);

// A decimal count of bytes, nothing else (no sign, no spaces), as a
// Content-Length holds it; nullopt otherwise.
std::optional<qint64> parse_count(QByteArrayView text);

// A Content-Range value: "bytes {first}-{last}/{complete}", where either
// side may be "*"; nullopt for anything else or a span that cannot lie in
// the file.
struct ContentRange {
    qint64 first = -1; // -1 in "bytes */{complete}"
    qint64 last = -1;
    qint64 complete = -1; // -1 when the server gives "*"
};
std::optional<ContentRange> parse_content_range(QByteArrayView value);
