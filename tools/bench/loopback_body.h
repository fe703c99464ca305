#pragma once

// Shared by the download benchmarks: a loopback server whose body is
// generated on the fly (never held whole), over plain HTTP or TLS with a
// certificate authority made for the run, the curl tool as the yardstick,
// medians, ranges and peak memory.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace bench {

inline constexpr qint64 mib = 1024 * 1024;

class LoopbackBody final {
public:
    // Serves `size` bytes of a repeating pattern at /body, and at /page a
    // file host page that names /body; over TLS when given a certificate
    // (PEM) and its key.
    explicit LoopbackBody(qint64 size, const QString &certificate = {}, const QString &key = {})
        : block(mib, Qt::Uninitialized)
        , tls(!certificate.isEmpty())
    {
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 % 251);
        if (tls)
            owned = std::make_unique<httplib::SSLServer>(certificate.toLocal8Bit().constData(),
                                                         key.toLocal8Bit().constData());
        else
            owned = std::make_unique<httplib::Server>();
        httplib::Server &server = *owned;
        if (!server.is_valid())
            return;
        server.Get("/body", [this, size](const httplib::Request &, httplib::Response &response) {
            response.set_content_provider(size_t(size), "application/octet-stream",
                                          [this](size_t offset, size_t length, httplib::DataSink &sink) {
                                              const size_t start = offset % size_t(block.size());
                                              const size_t piece =
                                                  std::min(length, size_t(block.size()) - start);
                                              return sink.write(block.constData() + start, piece);
                                          });
        });
        server.Get("/page", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content("<script>window.open(\"" + url("/body").toStdString() + "\")</script>",
                                 "text/html; charset=utf-8");
        });
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return;
        listener = std::thread([this] { owned->listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackBody()
    {
        owned->stop();
        if (listener.joinable())
            listener.join();
    }
    LoopbackBody(const LoopbackBody &) = delete;
    LoopbackBody &operator=(const LoopbackBody &) = delete;

    bool is_running() const { return port > 0; }
    QString url(const char *path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3")
            .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
            .arg(port)
            .arg(QLatin1StringView(path));
    }

private:
    QByteArray block;
    const bool tls;
    std::unique_ptr<httplib::Server> owned;
    std::thread listener;
    int port = -1;
};

// What a download benchmark runs: rounds and body size from its arguments
// ([rounds] [size in MiB], 5 and 2048 by default), a scratch folder with room
// for the body, and the server. `ready` is false (with a message printed)
// when the run cannot take place.
struct Setup {
    explicit Setup(const QStringList &arguments)
        : rounds(arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 5)
        , size((arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 2048) * mib)
        , dir(QDir::tempPath() + QStringLiteral("/vexlo-bench-XXXXXX"))
        , server(size)
    {
        if (!dir.isValid() || QStorageInfo(dir.path()).bytesAvailable() < size + 1024 * mib)
            std::fprintf(stderr, "not enough free disk space for a %lld MiB file\n", size / mib);
        else if (!server.is_running())
            std::fprintf(stderr, "cannot bind a loopback port\n");
        else
            ready = true;
    }

    const int rounds;
    const qint64 size;
    QTemporaryDir dir;
    LoopbackBody server;
    bool ready = false;
};

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// "median (min–max)" of per-round values, so that one lucky or unlucky
// round shows as such instead of hiding in the median.
inline QByteArray spread(const std::vector<double> &values)
{
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return QByteArray::number(median(values), 'f', 2) + " (" + QByteArray::number(*low, 'f', 2) + "\u2013" +
           QByteArray::number(*high, 'f', 2) + ')';
}

// Seconds for one `curl -s -o {path} {url}`, process start included; 0 when
// it failed or the file has another size. With peak_mib, curl runs under
// /usr/bin/time, which reports curl's own peak memory: the children's
// rusage of this process would report this process's size from before the
// exec instead.
inline double time_curl(const QString &url, const QString &path, qint64 size, double *peak_mib = nullptr)
{
    QProcess curl;
    QTemporaryDir scratch;
    const QString peak_file = scratch.filePath(QStringLiteral("peak"));
    QElapsedTimer clock;
    clock.start();
    const QStringList curl_arguments{QStringLiteral("-s"), QStringLiteral("-o"), path, url};
    if (peak_mib)
        curl.start(QStringLiteral("/usr/bin/time"),
                   QStringList{QStringLiteral("-f"), QStringLiteral("%M"), QStringLiteral("-o"), peak_file,
                               QStringLiteral("curl")} +
                       curl_arguments);
    else
        curl.start(QStringLiteral("curl"), curl_arguments);
    if (!curl.waitForFinished(600'000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s\n", qPrintable(curl.errorString()));
        return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (QFileInfo(path).size() != size) {
        std::fprintf(stderr, "curl wrote %lld of %lld bytes\n", QFileInfo(path).size(), size);
        return 0;
    }
    if (peak_mib) {
        QFile report(peak_file);
        *peak_mib = report.open(QIODevice::ReadOnly) ? report.readAll().trimmed().toDouble() / 1024.0 : 0;
    }
    return seconds;
}

// Seconds for `curl -s -o {path} {url} && sync {path}`: curl with its file
// put on disk before it ends, as download_file() does; 0 when it failed.
inline double time_durable_curl(const QString &url, const QString &path, qint64 size)
{
    QElapsedTimer clock;
    clock.start();
    if (time_curl(url, path, size) <= 0)
        return 0;
    QProcess sync;
    sync.start(QStringLiteral("sync"), {path});
    if (!sync.waitForFinished(600'000) || sync.exitStatus() != QProcess::NormalExit || sync.exitCode() != 0) {
        std::fprintf(stderr, "sync failed: %s\n", qPrintable(sync.errorString()));
        return 0;
    }
    return double(clock.nsecsElapsed()) / 1e9;
}

// A certificate authority and a server certificate for 127.0.0.1 signed by
// it, made with the openssl tool in a temporary folder. Clients find the
// authority through CURL_CA_BUNDLE and verify the server as they would any
// other; nothing is installed into the system's trust store.
class TestAuthority final {
public:
    TestAuthority()
    {
        if (!dir.isValid())
            return;
        QFile extensions(dir.filePath(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly) ||
            extensions.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                             "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n") < 0)
            return;
        extensions.close();
        const QStringList ec_key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};
        valid =
            openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key +
                    QStringList{QStringLiteral("-keyout"), path("ca.key"), QStringLiteral("-out"),
                                authority(), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Loopback bench authority")}) &&
            openssl(QStringList{QStringLiteral("req")} + ec_key +
                    QStringList{QStringLiteral("-keyout"), key(), QStringLiteral("-out"), path("server.csr"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")}) &&
            openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                     path("server.csr"), QStringLiteral("-CA"), authority(), QStringLiteral("-CAkey"),
                     path("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-extfile"), path("server.ext"),
                     QStringLiteral("-out"), certificate()});
    }

    bool is_valid() const { return valid; }
    QString authority() const { return path("ca.pem"); }
    QString certificate() const { return path("server.pem"); }
    QString key() const { return path("server.key"); }

private:
    QString path(const char *name) const { return dir.filePath(QLatin1StringView(name)); }
    static bool openssl(const QStringList &arguments)
    {
        QProcess tool;
        tool.start(QStringLiteral("openssl"), arguments);
        if (tool.waitForFinished(60'000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
            return true;
        std::fprintf(stderr, "openssl %s failed: %s\n", qPrintable(arguments.join(u' ')),
                     tool.readAllStandardError().constData());
        return false;
    }

    QTemporaryDir dir;
    bool valid = false;
};

// Seconds for one `dd if=/dev/zero of={path} bs=1M count={size in MiB}
// oflag=direct`: what the disk itself writes in sequence, past the page
// cache; 0 when it failed.
inline double time_dd(const QString &path, qint64 size)
{
    QProcess dd;
    QElapsedTimer clock;
    clock.start();
    dd.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"), u"of=" + path, QStringLiteral("bs=1M"),
                                    u"count=" + QString::number(size / mib), QStringLiteral("oflag=direct")});
    if (!dd.waitForFinished(600'000) || dd.exitStatus() != QProcess::NormalExit || dd.exitCode() != 0) {
        std::fprintf(stderr, "dd failed: %s %s\n", qPrintable(dd.errorString()),
                     dd.readAllStandardError().constData());
        return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (QFileInfo(path).size() != size) {
        std::fprintf(stderr, "dd wrote %lld of %lld bytes\n", QFileInfo(path).size(), size);
        return 0;
    }
    return seconds;
}

// Writes `size` bytes to path through the page cache, untimed, deletes the
// file again and waits until nothing is left to write. The machine hands
// memory freed a few seconds earlier back to its host and is slow to get it
// back; this takes it back before a timed run. The sync leaves no write-back,
// journal commit or discard (on a file system mounted with "discard") of an
// earlier run's file to be paid by the next one that syncs. The same for
// every contender. False when the write failed.
inline bool write_and_delete(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(mib, 'x');
    bool written = true;
    for (qint64 done = 0; done < size && written; done += mib)
        written = file.write(block) == block.size();
    file.close();
    QFile::remove(path);
    ::sync();
    return written;
}

// CPU seconds (user and system) used so far by this process, or by its
// finished children.
inline double cpu_seconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory in MiB of this process, or of its finished children.
inline double peak_memory_mib(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

} // namespace bench
