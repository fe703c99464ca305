// Stands in for the catalogue site and the file host on 127.0.0.1, so that
// the installer can be tried and timed without the internet. Prints the
// environment to start the application with on standard output, its request
// log on standard error, and serves until it is interrupted.

#include "catalogue/catalogue_file.h"
#include "cover_image.h"
#include "site_plan.h"
#include "standin_server.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>
#include <limits>
#include <optional>

namespace {

constexpr qint64 default_part_size = 5 * 1024 * 1024;

// "3000000", "512K", "5M" or "1G" (binary multiples); nullopt when it is none of these.
std::optional<qint64> byte_count(QString text)
{
    qint64 unit = 1;
    const QChar suffix = text.isEmpty() ? QChar() : text.back().toUpper();
    if (suffix == u'K' || suffix == u'M' || suffix == u'G') {
        unit = suffix == u'K' ? 1024 : suffix == u'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
        text.chop(1);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0 || value > std::numeric_limits<qint64>::max() / unit)
        return std::nullopt;
    return value * unit;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "vexlo-standin: %s\n", qPrintable(message));
    return 2;
}

struct Options {
    int port = 0;
    QString catalogue_path;
    qint64 part_size = 0;
    qint64 rate = 0;
    bool quiet = false;
};

// The command line read; nullopt, with the reason printed, when it is wrong.
std::optional<Options> read_options(const QCoreApplication &app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a stand-in catalogue site and file host on 127.0.0.1 for trying and timing the installer."));
    parser.addHelpOption();
    const QCommandLineOption port_option(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Port to listen on, 8080 unless given; 0 picks a free one."), QStringLiteral("port"),
        QStringLiteral("8080"));
    const QCommandLineOption catalogue_option(
        {QStringLiteral("c"), QStringLiteral("catalogue")},
        QStringLiteral("Catalogue file whose games get pages, the shipped one unless given; the sample games "
                       "always get pages."),
        QStringLiteral("file"), QStringLiteral(VEXLO_STANDIN_CATALOGUE));
    const QCommandLineOption part_size_option(
        {QStringLiteral("s"), QStringLiteral("part-size")},
        QStringLiteral("Size of every part file, such as 3000000 or 3M; 5M unless given."),
        QStringLiteral("bytes"), QStringLiteral("5M"));
    const QCommandLineOption rate_option(
        {QStringLiteral("r"), QStringLiteral("rate")},
        QStringLiteral("Bytes per second of each file transfer, such as 512K; "
                       "0, the default, for no limit."),
        QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption quiet_option({QStringLiteral("q"), QStringLiteral("quiet")},
                                          QStringLiteral("Log no requests."));
    parser.addOptions({port_option, catalogue_option, part_size_option, rate_option, quiet_option});
    parser.process(app);

    Options options;
    bool port_ok = false;
    options.port = parser.value(port_option).toInt(&port_ok);
    if (!port_ok || options.port < 0 || options.port > 65535) {
        fail(u"not a port: " % parser.value(port_option));
        return std::nullopt;
    }
    const std::optional<qint64> part_size = byte_count(parser.value(part_size_option));
    if (!part_size) {
        fail(u"not a size: " % parser.value(part_size_option));
        return std::nullopt;
    }
    const std::optional<qint64> rate = byte_count(parser.value(rate_option));
    if (!rate) {
        fail(u"not a rate: " % parser.value(rate_option));
        return std::nullopt;
    }
    options.part_size = *part_size;
    options.rate = *rate;
    options.catalogue_path = parser.value(catalogue_option);
    options.quiet = parser.isSet(quiet_option);
    return options;
}

// Text is drawn through the QGuiApplication, on its own thread.
QByteArray paint_cover(const StandinGame &game)
{
    QByteArray png;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { png = render_cover_png(game.path, game.title); },
        Qt::BlockingQueuedConnection);
    return png;
}

} // namespace

int main(int argc, char *argv[])
{
    // Pictures are drawn off screen; no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexlo-standin"));
    const std::optional<Options> options = read_options(app);
    if (!options)
        return 2;

    const CatalogueOutcome catalogue = read_catalogue(options->catalogue_path);
    if (catalogue.kind == CatalogueOutcome::Kind::missing)
        return fail(u"no catalogue file at " % options->catalogue_path);
    if (catalogue.kind != CatalogueOutcome::Kind::loaded)
        return fail(options->catalogue_path % u": " % catalogue.error);

    // The application falls back to the sample games without a catalogue
    // file, so those are served too.
    SitePlan plan(catalogue.games + sample_catalogue(), options->part_size);
    StandinServer server(plan, {.rate = options->rate, .quiet = options->quiet}, paint_cover);
    if (server.bind(options->port) < 0)
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(options->port));

    std::printf("VEXLO_CATALOGUE_BASE_URL=%s/\nVEXLO_FILE_HOST_DOMAIN=%s\n", qPrintable(server.origin()),
                qPrintable(server.file_host_domain()));
    std::fflush(stdout);
    std::fprintf(stderr,
                 "vexlo-standin: %lld games at %s/, parts of %lld bytes, %s. Interrupt (Ctrl+C) to stop.\n",
                 qint64(plan.games().size()), qPrintable(server.origin()), options->part_size,
                 options->rate > 0 ? qPrintable(QStringLiteral("%1 bytes/s per transfer").arg(options->rate))
                                   : "no speed limit");
    server.start();
    return QCoreApplication::exec();
}
