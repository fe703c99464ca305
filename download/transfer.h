#pragma once

#include "download/file_host_page.h"
#include "download/file_request.h"

#include <QString>

#include <atomic>
#include <chrono>

struct PlannedPart;

// Turning a part link into a file on disk: the file host's intermediate page
// names the direct address (file_host_page.h), which is then streamed into
// the download folder through its partial file (partial_file.h). The call
// blocks the calling thread and follows redirects. The time-out bounds the
// connection and each wait for data, not the whole transfer. When `abort`
// is set (from any thread) a running request ends within about a second,
// without waiting for the disk; any file written so far stays as it is,
// save bytes whose write then fails.

// Streams `link` to final_path through its partial file, which is put on
// disk and then renamed to final_path only once the whole body has arrived;
// a failed transfer keeps the partial file for a later continuation. An
// empty part_link keys the partial file by `link` itself. With
// resume_download, a non-empty partial file is continued with a range
// request, guarded by the validators (ETag, Last-Modified, size) kept with
// it until the rename (in an extended attribute, else in the file named by
// validators_file_path); otherwise, or when those validators cannot be
// trusted, it is written anew. A transfer whose
// validators cannot be kept fails before the first byte is written. A
// partial file that turns out to hold another version of the file, or more
// than the whole file, is written anew within the same call. Once the file
// is complete, the partial files other links left for the same name are
// removed unless a download holds them. The file host's own pages, under
// file_host_domain, are sent as the Referer. The callback runs after each
// 8192-byte chunk when the expected total is known. Returns true once the
// file is complete; throws Error "Download error: ..." otherwise, also when
// the server's answer does not line up with the partial file or another
// download holds the file.
bool download_file(const QString &link, const QString &final_path, const QString &file_host_domain,
                   const ProgressCallback &progress_callback = {}, bool resume_download = false,
                   const QString &part_link = {}, const std::atomic<bool> *abort = nullptr,
                   std::chrono::milliseconds timeout = transfer_timeout);

// download_file for a part of a plan, which has named its final path and its
// partial file: that partial file is continued when it holds any bytes.
void download_part(const QString &link, const PlannedPart &part, const QString &file_host_domain,
                   const ProgressCallback &progress_callback, const std::atomic<bool> *abort);
