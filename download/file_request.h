#pragma once

// Streaming a file into its partial file and renaming it once whole: one
// request, continuing the partial file where its validators allow, and one
// more from the first byte when it holds another version.

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>

// progress is the whole percentage of downloaded in total, never above 100
// and never falling within one call; downloaded counts every byte of the
// file so far, a continued part included. For a content-coded answer both
// count coded bytes as they arrive, while the file gets the decoded ones.
using ProgressCallback = std::function<void(int progress, qint64 downloaded, qint64 total)>;

// What one file's requests are given; every reference outlives them.
struct FileFetch {
    const QString &link;
    const QString &part_path;
    const QString &final_path;
    const QString &file_host_domain;
    const ProgressCallback &progress_callback;
    const std::atomic<bool> *abort;
    std::chrono::milliseconds timeout;
};

// Streams fetch.link through the partial file at fetch.part_path to
// fetch.final_path, as download_file describes; with resume, a partial file
// holding any bytes is continued. Throws Error on any failure.
void request_file(const FileFetch &fetch, bool resume);
