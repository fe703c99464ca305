// A batch over a link with a real round-trip time: a DownloadThread fetching
// 20 parts of 2 MiB (each a file host page, then its file: 40 requests)
// through a delay proxy on loopback, against the curl tool fetching the same
// 40 addresses in one process over one reused connection. Over HTTP and
// HTTPS, at 50 ms and 200 ms of round-trip time. Prints medians, each
// round's ratio with the lowest and highest, and how many connections
// reached the server for each run.
// Arguments: [rounds] (3 by default).

#include "download/download_thread.h"
#include "download/part_plan.h"
#include "loopback_body.h"
#include "net/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using bench::mib;

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the page list, curl's list and the completeness check, which must agree on how many
// parts make a batch.
constexpr int part_count = 20;
constexpr qint64 part_size = 2 * mib;

// A TCP forwarder on 127.0.0.1 that delays every byte by half a round trip
// in each direction, and a new connection by a whole one before anything
// passes: the handshake a real link pays. Bandwidth is not limited.
class DelayProxy final {
public:
    // On any failure the port stays 0, is_running() says false and no thread is started.
    DelayProxy(quint16 target_port, std::chrono::milliseconds round_trip)
        : target_port(target_port)
        , round_trip(round_trip)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose a free one; getsockname() below writes the chosen port
        // back into this address.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] { accept_loop(); });
    }
    // The order matters. Setting the flag and shutting the sockets under one lock leaves no
    // connection that escapes both. Shutting the listener wakes accept4(). The acceptor is joined
    // before the threads are walked, since it is the one that adds to them. The listener is closed
    // last, so its number cannot be reused while accept4() may still hold it.
    ~DelayProxy()
    {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
            for (int socket : open_sockets)
                ::shutdown(socket, SHUT_RDWR);
        }
        ::shutdown(listener, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        for (std::thread &thread : threads)
            thread.join();
        ::close(listener);
    }
    DelayProxy(const DelayProxy &) = delete;
    DelayProxy &operator=(const DelayProxy &) = delete;

    bool is_running() const { return port > 0; }
    quint16 listening_port() const { return port; }
    // Atomic because the acceptor thread counts while the measuring thread reads and resets.
    int connections() const { return accepted.load(); }
    void reset_count() { accepted = 0; }

private:
    // Due times use the steady clock, so a change of the system time cannot stretch or shorten a
    // delay.
    struct Piece {
        Clock::time_point due;
        QByteArray data; // empty: the sender shut its side
    };
    // One direction of one connection: a reader stamps what arrives, a
    // writer passes it on once it is due.
    struct Pipe {
        // Guards the queue between its one reader and one writer. The queue has no limit, so a
        // reader never waits for its writer and the proxy itself does not throttle the flow.
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Piece> pieces;
    };

    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept_loop()
    {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Counted on arrival, before the delay and before the server is reached, so a
            // connection that carries no request counts too.
            ++accepted;
            const std::lock_guard lock(mutex);
            // The destructor has already walked the open sockets, so one accepted after that would
            // not be shut down by anybody.
            if (stopping) {
                ::close(client);
                return;
            }
            open_sockets.push_back(client);
            // One thread for each connection, kept until the destructor joins it even if the
            // connection ended long before.
            threads.emplace_back([this, client] { serve(client); });
        }
    }

    // Runs one connection to its end on four threads: a reader for each direction, a writer
    // towards the server, and this thread as the writer towards the client.
    void serve(int client)
    {
        // The client's connect succeeds at once on loopback, so the handshake is paid here, while
        // its first bytes wait in the socket. At 50 ms a new connection gets its first answer
        // after at least 50 + 25 + 25 = 100 ms, a reused one after 50 ms.
        std::this_thread::sleep_for(round_trip);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_port);
        {
            // Listed before connecting, so that the destructor can shut this socket as well.
            const std::lock_guard lock(mutex);
            open_sockets.push_back(server);
        }
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            const std::lock_guard lock(mutex);
            // Taken off the list before closing, under the same lock: a closed number may be given
            // to another socket, and the destructor must not shut that one.
            std::erase_if(open_sockets, [&](int socket) { return socket == client || socket == server; });
            ::close(client);
            if (server >= 0)
                ::close(server);
            return;
        }
        // Without this, small writes could be held back until earlier data is acknowledged, adding
        // a delay beyond the chosen one.
        for (int socket : {client, server}) {
            const int on = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // Both pipes live on this stack and the threads refer to them, so all three are joined
        // before the function returns.
        Pipe upstream;
        Pipe downstream;
        std::thread up_reader([&] { read_into(client, upstream); });
        std::thread down_reader([&] { read_into(server, downstream); });
        std::thread up_writer([&] { write_from(upstream, server); });
        write_from(downstream, client);
        up_writer.join();
        up_reader.join();
        down_reader.join();
        const std::lock_guard lock(mutex);
        std::erase_if(open_sockets, [&](int socket) { return socket == client || socket == server; });
        ::close(client);
        ::close(server);
    }

    void read_into(int from, Pipe &pipe)
    {
        QByteArray buffer(256 * 1024, Qt::Uninitialized);
        for (;;) {
            const ssize_t got = ::recv(from, buffer.data(), size_t(buffer.size()), 0);
            // Each piece is stamped on its own, so many can be under way at once as on a real
            // link: at 50 ms, pieces read at 0 and 1 ms are due at 25 and 26 ms. The bytes are
            // copied out because the buffer is filled again. An error ends the stream just as an
            // orderly close does.
            Piece piece{Clock::now() + round_trip / 2, got > 0 ? buffer.first(got) : QByteArray()};
            {
                const std::lock_guard lock(pipe.mutex);
                pipe.pieces.push_back(std::move(piece));
            }
            pipe.wake.notify_one();
            if (got <= 0)
                return;
        }
    }

    static void write_from(Pipe &pipe, int to)
    {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(pipe.mutex);
                // The condition is checked before waiting, so a piece queued before this thread
                // got here is not missed.
                pipe.wake.wait(lock, [&] { return !pipe.pieces.empty(); });
                piece = std::move(pipe.pieces.front());
                pipe.pieces.pop_front();
            }
            // Sleeps with the lock released, so that the reader can go on queueing and stamping in
            // the meantime.
            std::this_thread::sleep_until(piece.due);
            // Being last in the queue, the end mark is acted on after all data before it. Only the
            // sending side is shut, so an answer still coming the other way can finish.
            if (piece.data.isEmpty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            for (qsizetype sent = 0; sent < piece.data.size();) {
                // send() may take just part of a piece, so the loop goes on from there.
                // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE would end the
                // whole benchmark.
                const ssize_t wrote =
                    ::send(to, piece.data.constData() + sent, size_t(piece.data.size() - sent), MSG_NOSIGNAL);
                if (wrote <= 0) {
                    // Nobody reads any more: the reader of this side ends too.
                    ::shutdown(to, SHUT_RDWR);
                    return;
                }
                sent += wrote;
            }
        }
    }

    const quint16 target_port;
    const std::chrono::milliseconds round_trip;
    int listener = -1;
    quint16 port = 0;
    std::atomic<int> accepted{0};
    std::thread acceptor;
    std::mutex mutex;
    // Guarded by the mutex, together with the list of open sockets.
    bool stopping = false;
    std::vector<int> open_sockets;
    // Added to by accept_loop() alone; the destructor reads it without the lock, which is sound
    // once the acceptor is joined.
    std::vector<std::thread> threads;
};

// 20 file host pages and their files; the pages name the files at the
// proxy's address. Connections are kept open for a whole batch.
class PartServer final {
public:
    // An empty certificate selects plain HTTP. If the server is not valid or cannot bind, the port
    // is not positive and no listener runs.
    PartServer(const QString &certificate, const QString &key)
        : block(part_size, Qt::Uninitialized)
        , tls(!certificate.isEmpty())
    {
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char(i * 131 % 251);
        if (tls)
            server = std::make_unique<httplib::SSLServer>(certificate.toLocal8Bit().constData(),
                                                          key.toLocal8Bit().constData());
        else
            server = std::make_unique<httplib::Server>();
        if (!server->is_valid())
            return;
        // A batch makes 40 requests, so with these limits one connection could carry all of them;
        // the connection counts then show how each client reuses connections and not when the
        // server closes them.
        server->set_keep_alive_max_count(1000);
        server->set_keep_alive_timeout(60);
        server->Get(R"(/file/\d+)", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content(block.constData(), size_t(block.size()), "application/octet-stream");
        });
        server->Get(R"(/page/(\d+))", [this](const httplib::Request &request, httplib::Response &response) {
            // The number captured from the path leads from page to file: /page/7 names /file/7.
            const std::string number = request.matches[1];
            response.set_content("<script>window.open(\"" + public_base.toStdString() + "/file/" + number +
                                     "\")</script>",
                                 "text/html; charset=utf-8");
        });
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0)
            return;
        listener = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PartServer()
    {
        server->stop();
        if (listener.joinable())
            listener.join();
    }
    PartServer(const PartServer &) = delete;
    PartServer &operator=(const PartServer &) = delete;

    bool is_running() const { return port > 0; }
    quint16 listening_port() const { return quint16(port); }
    // Where clients reach it: the proxy. Set before any request.
    void set_public_port(quint16 proxy_port)
    {
        // The page handler reads this on the server's threads without a lock, which is why it has
        // to be in place before the first request.
        public_base = QStringLiteral("%1://127.0.0.1:%2").arg(tls ? u"https" : u"http").arg(proxy_port);
    }
    QStringList page_urls() const
    {
        QStringList urls;
        for (int i = 1; i <= part_count; ++i)
            urls.append(public_base + u"/page/" + QString::number(i));
        return urls;
    }
    QString file_url(int number) const { return public_base + u"/file/" + QString::number(number); }

private:
    QByteArray block;
    const bool tls;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    int port = -1;
    QString public_base;
};

// Removes the files but keeps the folder, which both contenders write into again.
void empty_folder(const QString &path)
{
    QDir dir(path);
    for (const QString &name : dir.entryList(QDir::Files))
        dir.remove(name);
}

// The count must match exactly, so a leftover file fails the batch just as a missing one does.
bool all_parts_in(const QString &folder)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files);
    if (files.size() != part_count)
        return false;
    return std::all_of(files.begin(), files.end(),
                       [](const QFileInfo &file) { return file.size() == part_size; });
}

// Seconds for one batch, from start() to finished; 0 when it failed.
double time_worker(const PartServer &server, const QString &folder)
{
    const QString file_host = QStringLiteral("127.0.0.1");
    DownloadThread worker(plan_parts(server.page_urls(), {}, QStringLiteral("Bench"), folder, file_host),
                          file_host);
    QEventLoop loop;
    bool success = false;
    QString message;
    // Delivered in the calling thread by loop.exec(), so the locals need no lock.
    QObject::connect(&worker, &DownloadThread::finished, &loop, [&](bool ok, const QString &text) {
        success = ok;
        message = text;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    worker.start();
    loop.exec();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // The result can arrive while the thread is still winding down; it has to end before the
    // worker is destroyed. The clock was read above, so this wait is not timed.
    worker.wait();
    if (!success || !all_parts_in(folder)) {
        std::fprintf(stderr, "worker failed: %s\n", qPrintable(message));
        return 0;
    }
    return seconds;
}

// Seconds for one curl process fetching every page and every file, in the
// worker's order, each to a file of its own; 0 when it failed.
double time_curl(const PartServer &server, const QString &folder, const QString &config_path)
{
    QFile config(config_path);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    const QStringList pages = server.page_urls();
    for (int i = 1; i <= part_count; ++i) {
        // Page and file alternate: page 1, file 1, page 2 and so on. The list is written before
        // the clock starts.
        config.write("url = \"" + pages.at(i - 1).toUtf8() + "\"\noutput = \"" +
                     QFile::encodeName(folder + u"/page" + QString::number(i)) + "\"\n");
        config.write("url = \"" + server.file_url(i).toUtf8() + "\"\noutput = \"" +
                     QFile::encodeName(folder + u"/file" + QString::number(i)) + "\"\n");
    }
    // Flushes what QFile still buffers, so that curl reads the whole list.
    config.close();
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    // One process can reuse its connection, and it fetches the addresses one after another. At 50
    // ms over HTTP that is at least 100 + 39 × 50 = 2050 ms.
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-K"), config_path});
    if (!curl.waitForFinished(600'000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed: %s %s\n", qPrintable(curl.errorString()),
                     curl.readAllStandardError().constData());
        return 0;
    }
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    // The exit code need not tell of an earlier transfer that failed, so every file's size is
    // checked; a missing file has size 0.
    for (int i = 1; i <= part_count; ++i)
        if (QFileInfo(folder + u"/file" + QString::number(i)).size() != part_size) {
            std::fprintf(stderr, "curl did not fetch file %d whole\n", i);
            return 0;
        }
    return seconds;
}

// Position i in every list belongs to round i. Failed runs are stored as 0 seconds, which keeps
// the lists aligned.
struct Row {
    std::vector<double> worker;
    std::vector<double> curl;
    std::vector<double> ratio;
    std::vector<int> worker_connections;
    std::vector<int> curl_connections;
};

// Joins the counts with commas, as in "3,1,2"; no values give an empty text.
QByteArray counts(const std::vector<int> &values)
{
    QByteArray text;
    for (int value : values)
        text += (text.isEmpty() ? "" : ",") + QByteArray::number(value);
    return text;
}

struct Setting {
    const char *name;
    bool tls;
    std::chrono::milliseconds round_trip;
};

struct Scratch {
    QString folder;
    QString config;
};

// Both contenders `rounds` times on one link, the worker and curl taking
// turns; nullopt when the server or the proxy did not start.
std::optional<Row> measure_link(const Setting &setting, const bench::TestAuthority &authority,
                                const Scratch &scratch, int rounds)
{
    // Declared before the proxy and so destroyed after it: the proxy's connections are closed by
    // the time the server stops.
    PartServer server(setting.tls ? authority.certificate() : QString(),
                      setting.tls ? authority.key() : QString());
    if (!server.is_running())
        return std::nullopt;
    DelayProxy proxy(server.listening_port(), setting.round_trip);
    if (!proxy.is_running())
        return std::nullopt;
    // The proxy needs the server's port to forward to, and the pages need the proxy's port to name
    // the files, so this address can be set only now.
    server.set_public_port(proxy.listening_port());
    Row row;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first keeps a drift of the machine
        // from favouring one of them.
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 starts with the worker, round 1 with curl.
            const bool worker_turn = (turn == 0) == (round % 2 == 0);
            // Each count then covers a single run.
            proxy.reset_count();
            const double seconds = worker_turn ? time_worker(server, scratch.folder)
                                               : time_curl(server, scratch.folder, scratch.config);
            // Done after failed runs as well, so the next one is not judged by files left from
            // this one.
            empty_folder(scratch.folder);
            (worker_turn ? row.worker : row.curl).push_back(seconds);
            (worker_turn ? row.worker_connections : row.curl_connections).push_back(proxy.connections());
        }
        // Both last values are from this round, so a slow spell of the machine weighs on both
        // sides. Worker 3.0 s and curl 2.0 s give 1.50, the worker being slower. A failed curl run
        // gives 0 instead of a division by zero.
        row.ratio.push_back(row.curl.back() > 0 ? row.worker.back() / row.curl.back() : 0);
    }
    return row;
}

bool any_failed(const Row &row)
{
    const auto failed = [](double seconds) { return seconds <= 0; };
    return std::any_of(row.worker.begin(), row.worker.end(), failed) ||
           std::any_of(row.curl.begin(), row.curl.end(), failed);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    net::global_init();
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;

    bench::TestAuthority authority;
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vexlo-bench-XXXXXX"));
    if (!authority.is_valid() || !dir.isValid()) {
        std::fprintf(stderr, "cannot make the certificates or the scratch folder\n");
        return 1;
    }
    // Set before any transfer, since each curl process inherits the environment it is started
    // with.
    qputenv("CURL_CA_BUNDLE", QFile::encodeName(authority.authority()));
    // The config lies beside the parts folder and not in it, where empty_folder() would delete it
    // and all_parts_in() would count it.
    const Scratch scratch{dir.filePath(QStringLiteral("parts")), dir.filePath(QStringLiteral("curl.config"))};
    QDir().mkpath(scratch.folder);

    const Setting settings[] = {
        {"HTTP, 50 ms", false, std::chrono::milliseconds(50)},
        {"HTTPS, 50 ms", true, std::chrono::milliseconds(50)},
        {"HTTP, 200 ms", false, std::chrono::milliseconds(200)},
        {"HTTPS, 200 ms", true, std::chrono::milliseconds(200)},
    };
    std::printf("%d parts of %lld MiB, each a page and a file, through a delay proxy; %d rounds\n",
                part_count, part_size / mib, rounds);
    std::printf("%-14s %-22s %-22s %-24s %-12s %s\n", "link", "worker s", "curl s", "worker/curl per round",
                "worker conns", "curl conns");
    bool failed = false;
    for (const Setting &setting : settings) {
        const std::optional<Row> row = measure_link(setting, authority, scratch, rounds);
        if (!row)
            return 1;
        // A failed run does not stop the table: the other links are still measured, and the exit
        // status reports it at the end.
        failed = failed || any_failed(*row);
        std::printf("%-14s %-22s %-22s %-24s %-12s %s\n", setting.name,
                    bench::spread(row->worker).constData(), bench::spread(row->curl).constData(),
                    bench::spread(row->ratio).constData(), counts(row->worker_connections).constData(),
                    counts(row->curl_connections).constData());
        // Shows each link's row as soon as it is measured, even when the output goes to a pipe or
        // a file.
        std::fflush(stdout);
    }
    return failed ? 1 : 0;
}
