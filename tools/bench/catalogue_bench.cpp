// Times catalogue loading and typing in the search field on generated
// catalogues of 10,000, 100,000 and 1,000,000 entries, and the reader's
// answer to 100 MB files. Each catalogue size is measured in a process of
// its own, started from this one, so that its peak resident memory is its
// own too. The start of the application on the largest catalogue is also
// timed in fresh processes, from their start to the window shown, with and
// without the file in the page cache. Prints medians (and maxima) in
// milliseconds beside the targets. "bench_catalogue cold" times the start
// only.

#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/text.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"
#include "catalogue/suggestion_index.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

const char *const words[] = {
    "lantern", "drowned", "crown",  "sky",    "forge",   "harbor",  "ember",  "iron",    "tide",
    "glass",   "quarry",  "frost",  "neon",   "pilgrim", "orchard", "shadow", "copper",  "salt",
    "citadel", "wind",    "moon",   "velvet", "circuit", "kingdom", "hollow", "stag",    "star",
    "garden",  "rust",    "beacon", "mosaic", "legend",  "thunder", "field",  "vow",     "river",
    "cinder",  "asylum",  "cobalt", "orbit",  "warden",  "fen",     "bone",   "courier", "alchemist",
    "saga",    "mystery", "ash",    "water",  "war",
};
const char *const small_words[] = {"of", "the", "and", "in", "on", "at", "to", "for", "with"};
const char *const numerals[] = {"ii", "iii", "iv", "v", "vi", "vii"};

// The same entries at every run; a smaller catalogue is the start of a larger one.
QByteArray generated_catalogue(int entry_count)
{
    QRandomGenerator random(2024);
    const auto pick = [&random](const auto &pool) { return pool[random.bounded(int(std::size(pool)))]; };
    QByteArray json = "[\n";
    for (int i = 0; i < entry_count; ++i) {
        QByteArray slug = pick(words);
        const int extra = 1 + random.bounded(4);
        for (int k = 0; k < extra; ++k) {
            slug += '-';
            slug += random.bounded(4) == 0 ? pick(small_words) : pick(words);
        }
        switch (random.bounded(5)) {
        case 0:
            slug += '-' + QByteArray::number(1990 + random.bounded(35));
            break;
        case 1:
            slug +=
                "-v" + QByteArray::number(random.bounded(10)) + '-' + QByteArray::number(random.bounded(20));
            break;
        case 2:
            slug += QByteArray("-") + pick(numerals);
            break;
        default:
            break;
        }
        json += "  {\"name\": \"" + slug + "\", \"id\": " + QByteArray::number(i) + "}";
        json += i + 1 < entry_count ? ",\n" : "\n";
    }
    json += "]\n";
    return json;
}

struct Timing {
    double median = 0;
    double max = 0;
    double cpu = 0; // median CPU time of the whole process, every thread's
};

Timing summary(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

double process_cpu_ms()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

double elapsed_ms(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// `before` runs ahead of each run, untimed.
Timing timed(
    int runs, const std::function<void()> &work, const std::function<void()> &before = [] {})
{
    std::vector<double> times;
    std::vector<double> cpu_times;
    for (int i = 0; i < runs; ++i) {
        before();
        const double cpu_before = process_cpu_ms();
        times.push_back(elapsed_ms(work));
        cpu_times.push_back(process_cpu_ms() - cpu_before);
    }
    Timing timing = summary(times);
    timing.cpu = summary(cpu_times).median;
    return timing;
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in MiB.
double status_mib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

// Of the last minute, from /proc/loadavg: other work on the machine shows
// in every figure.
QByteArray load_average()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first() : QByteArray("unknown");
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const char *kind_name(CatalogueOutcome::Kind kind)
{
    switch (kind) {
    case CatalogueOutcome::Kind::loaded:
        return "loaded";
    case CatalogueOutcome::Kind::missing:
        return "missing";
    case CatalogueOutcome::Kind::syntax_error:
        return "JSON Error";
    case CatalogueOutcome::Kind::load_error:
        return "Load Error";
    }
    return "";
}

// The ranking as a plain scan states it: every name lower-cased, searched,
// and all matches sorted stably.
SuggestionIndex::Matches plain_scan(const QStringList &lower_names, const QList<qsizetype> &lengths,
                                    const QString &query, qsizetype limit)
{
    struct Found {
        bool not_prefix;
        qsizetype length;
        qsizetype index;
    };
    std::vector<Found> found;
    for (qsizetype i = 0; i < lower_names.size(); ++i) {
        const qsizetype at = lower_names.at(i).indexOf(query);
        if (at >= 0)
            found.push_back({at != 0, lengths.at(i), i});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return std::tie(a.not_prefix, a.length) < std::tie(b.not_prefix, b.length);
    });
    SuggestionIndex::Matches matches;
    matches.total = qsizetype(found.size());
    for (qsizetype i = 0; i < std::min<qsizetype>(limit, matches.total); ++i)
        matches.shown.append(found[i].index);
    return matches;
}

QString quoted(const QString &text)
{
    return u'\'' + text + u'\'';
}

// One keystroke as the user makes it: the field's text changes and the list
// and status follow. `before` is typed first, untimed, so that the keystroke
// starts from that state.
double keystroke(GameSearchApp &window, const QString &before, const QString &text)
{
    window.search_input->setText(before);
    return elapsed_ms([&] { window.search_input->setText(text); });
}

// Measures one catalogue size in this process; the file is game_list.json
// in the current directory.
int measure(int entry_count)
{
    const bool million = entry_count >= 1'000'000;
    const int runs = million ? 3 : 5;
    const int key_runs = million ? 11 : 21;
    const double key_target = million ? 16 : entry_count >= 100'000 ? 2 : 0;
    const auto target = [](double value, const char *unit) {
        return value > 0 ? QByteArray("target < ") + QByteArray::number(value) + ' ' + unit
                         : QByteArray("no target");
    };
    std::printf("=== %d entries, %.1f MB ===\n", entry_count,
                QFileInfo(QStringLiteral("game_list.json")).size() / 1048576.0);
    std::printf("machine: %u cores, load average %s; resident before loading (Qt, no window): %.0f MiB\n",
                std::thread::hardware_concurrency(), load_average().constData(), status_mib("VmRSS"));

    std::optional<GameSearchApp> window;
    const Timing window_load = timed(1, [&] { window.emplace(Settings::defaults()); });
    const double load_peak = status_mib("VmHWM");
    const double load_resident = status_mib("VmRSS");
    std::printf("main window with the catalogue: %.1f ms, CPU %.1f ms (%s); peak resident %.0f MiB (%s), "
                "resident after %.0f MiB\n",
                window_load.median, window_load.cpu, qPrintable(window->status_label->text()), load_peak,
                target(million ? 300 : 0, "MiB").constData(), load_resident);

    // Each sample starts from a field holding text that no name contains, so
    // that nothing learnt from the keystroke before helps.
    const QString unrelated = QStringLiteral("#");
    double worst_median = 0;
    double worst_max = 0;
    const auto note = [&](const Timing &t) {
        worst_median = std::max(worst_median, t.median);
        worst_max = std::max(worst_max, t.max);
    };
    const auto key_timing = [&](const QString &before, const QString &text) {
        std::vector<double> times;
        for (int run = 0; run < key_runs; ++run)
            times.push_back(keystroke(*window, before, text));
        return summary(times);
    };

    std::printf("one keystroke (list of 30, status), median / max of %d, %s:\n", key_runs,
                target(key_target, "ms").constData());
    std::vector<std::pair<Timing, QString>> letters;
    for (const char c : QByteArray("abcdefghijklmnopqrstuvwxyz0123456789")) {
        const QString letter(QLatin1Char{c});
        letters.emplace_back(key_timing(unrelated, letter), letter);
        note(letters.back().first);
    }
    std::sort(letters.begin(), letters.end(),
              [](const auto &a, const auto &b) { return a.first.median > b.first.median; });
    std::printf("  one letter or digit typed into the field, the worst three:\n");
    for (int i = 0; i < 3; ++i) {
        window->search_input->setText(letters[i].second);
        std::printf("    %-14s %7.2f / %7.2f ms  (%s)\n", qPrintable(quoted(letters[i].second)),
                    letters[i].first.median, letters[i].first.max, qPrintable(window->status_label->text()));
    }
    std::printf("  whole queries pasted into the field:\n");
    for (const char *query : {"e", "re", "war", "the ", "crown of", "v2", "zzz"}) {
        const QString text = QString::fromUtf8(query);
        const Timing t = key_timing(unrelated, text);
        note(t);
        std::printf("    %-14s %7.2f / %7.2f ms  (%s)\n", qPrintable(quoted(text)), t.median, t.max,
                    qPrintable(window->status_label->text()));
    }
    for (const char *phrase : {"star of the", "alchemist"}) {
        const QString full = QString::fromUtf8(phrase);
        std::printf("  %s typed one letter at a time, then taken back:\n", qPrintable(quoted(full)));
        std::vector<QString> steps;
        for (qsizetype n = 1; n <= full.size(); ++n)
            steps.push_back(full.left(n));
        for (qsizetype n = full.size() - 1; n >= 1; --n)
            steps.push_back(full.left(n));
        std::vector<std::vector<double>> times(steps.size());
        for (int run = 0; run < key_runs; ++run) {
            window->search_input->setText(unrelated);
            for (size_t s = 0; s < steps.size(); ++s)
                times[s].push_back(elapsed_ms([&] { window->search_input->setText(steps[s]); }));
        }
        for (size_t s = 0; s < steps.size(); ++s) {
            const Timing t = summary(times[s]);
            note(t);
            window->search_input->setText(s == 0 ? unrelated : steps[s - 1]);
            window->search_input->setText(steps[s]);
            std::printf("    %s%-14s %7.2f / %7.2f ms  (%s)\n", s < size_t(full.size()) ? "+" : "-",
                        qPrintable(quoted(steps[s])), t.median, t.max,
                        qPrintable(window->status_label->text()));
        }
    }
    std::printf("  worst keystroke: median %.2f ms, max %.2f ms (%s)\n", worst_median, worst_max,
                target(key_target, "ms").constData());
    std::printf("peak resident after typing: %.0f MiB\n", status_mib("VmHWM"));

    // The same on a window that is shown: the list is laid out and painted
    // before the next keystroke.
    window->show();
    QCoreApplication::processEvents();
    std::printf("one keystroke on the shown window, laid out and painted, median / max of %d:\n", key_runs);
    for (const char *query : {"e", "st", "zzz"}) {
        const QString text = QString::fromUtf8(query);
        std::vector<double> times;
        for (int run = 0; run < key_runs; ++run) {
            window->search_input->setText(unrelated);
            QCoreApplication::processEvents();
            times.push_back(elapsed_ms([&] {
                window->search_input->setText(text);
                QCoreApplication::processEvents();
            }));
        }
        const Timing t = summary(times);
        std::printf("    %-14s %7.2f / %7.2f ms\n", qPrintable(quoted(text)), t.median, t.max);
    }
    window.reset();

    // Each step's result of the run before is freed before the clock starts.
    CatalogueOutcome outcome;
    QStringList names;
    std::optional<SuggestionIndex> built;
    const Timing read = timed(
        runs, [&] { outcome = read_catalogue(QStringLiteral("game_list.json")); },
        [&] { outcome = CatalogueOutcome(); });
    const Timing naming = timed(
        runs, [&] { names = display_names(outcome.games); }, [&] { names.clear(); });
    const Timing indexing = timed(
        runs, [&] { built.emplace(names); }, [&] { built.reset(); });
    built.reset();
    std::printf(
        "load, median of %d, wall (CPU of all threads): read+parse %.1f (%.1f) ms, display names %.1f "
        "(%.1f) ms, search index %.1f (%.1f) ms, total %.1f (%.1f) ms (%s)\n",
        runs, read.median, read.cpu, naming.median, naming.cpu, indexing.median, indexing.cpu,
        read.median + naming.median + indexing.median, read.cpu + naming.cpu + indexing.cpu,
        target(million ? 1000 : 0, "ms").constData());

    // Every display name against the rules' regular expressions.
    qsizetype names_differing = 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names.at(i) != display_name_by_patterns(outcome.games.at(i).name))
            ++names_differing;
    }
    std::printf("display names against the regular expressions: %lld names, %lld differing\n",
                qlonglong(names.size()), qlonglong(names_differing));

    // The ranking against a plain scan, for every query above, typed in order.
    QStringList lower_names;
    QList<qsizetype> lengths;
    for (const QString &name : std::as_const(names)) {
        lower_names.append(full_lower_case(with_lone_surrogates_replaced(name)));
        lengths.append(code_point_count(name));
    }
    SuggestionIndex index(names);
    qsizetype compared = 0;
    qsizetype differing = 0;
    const auto compare = [&](const QString &text) {
        const QString query = search_query(text);
        if (query.isEmpty())
            return;
        const SuggestionIndex::Matches got = index.find(query, 30);
        const SuggestionIndex::Matches want = plain_scan(lower_names, lengths, query, 30);
        ++compared;
        if (got.shown != want.shown || got.total != want.total)
            ++differing;
    };
    for (const char *text :
         {"e",     "re",     "war",     "the ", "crown of", "v2", "zzz", "s", "st", "sta", "star",
          "star ", "star o", "star of", "sta",  "s",        "q",  "qu",  "a", "al", "alc"})
        compare(QString::fromUtf8(text));
    std::printf("ranking against a plain scan: %lld queries, %lld differing\n", qlonglong(compared),
                qlonglong(differing));
    return differing == 0 && names_differing == 0 ? 0 : 1;
}

// What a fresh process has cost so far.
struct Usage {
    double cpu_ms; // every thread's, user and system
    double peak_mib;
    long minor_faults;
    long major_faults;
};

Usage usage()
{
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const auto ms = [](const timeval &time) {
        return double(time.tv_sec) * 1e3 + double(time.tv_usec) / 1e3;
    };
    return {ms(self.ru_utime) + ms(self.ru_stime), double(self.ru_maxrss) / 1024, self.ru_minflt,
            self.ru_majflt};
}

double monotonic_ms()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

// The application's start in this fresh process, as main() makes it, on the
// game_list.json in the current directory; `spawned` is when the parent
// started the process (CLOCK_MONOTONIC, ms). Prints one line of figures for
// the parent: milliseconds from the start to main(), to the configured
// application, to the window built and to the window shown and painted;
// then CPU milliseconds, peak resident MiB, minor and major page faults,
// and the status line.
int cold_start(int argc, char *argv[], double spawned)
{
    const double entered = monotonic_ms();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("APPDIR");
    select_event_loop();
    QApplication app(argc, argv);
    configure_application();
    const double configured = monotonic_ms();
    std::optional<GameSearchApp> window;
    window.emplace(Settings::defaults());
    const double built = monotonic_ms();
    window->show();
    QCoreApplication::processEvents();
    const double shown = monotonic_ms();
    const Usage used = usage();
    std::printf("%.2f %.2f %.2f %.2f %.1f %.1f %ld %ld %s\n", entered - spawned, configured - spawned,
                built - spawned, shown - spawned, used.cpu_ms, used.peak_mib, used.minor_faults,
                used.major_faults, qPrintable(window->status_label->text()));
    std::fflush(stdout);
    // The window's teardown is no part of the start.
    std::_Exit(0);
}

// The three steps of loading, one after the other in this fresh process on
// the game_list.json in the current directory, each with its wall time, CPU
// time of all threads and minor page faults.
int cold_steps(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    configure_application();
    QByteArray line = "  the load steps in a fresh process (wall / CPU ms, faults):";
    double start = monotonic_ms();
    Usage before = usage();
    const auto step = [&](const char *what) {
        const double now = monotonic_ms();
        const Usage after = usage();
        line += QByteArray(" ") + what + ' ' + QByteArray::number(now - start, 'f', 1) + " / " +
                QByteArray::number(after.cpu_ms - before.cpu_ms, 'f', 0) + ", " +
                QByteArray::number(qlonglong(after.minor_faults - before.minor_faults)) + ';';
        start = now;
        before = after;
    };
    const CatalogueOutcome outcome = read_catalogue(QStringLiteral("game_list.json"));
    step("read+parse");
    const QStringList names = display_names(outcome.games);
    step("display names");
    const SuggestionIndex index(names);
    step("search index");
    std::printf("%s peak resident %.0f MiB; load %s\n", line.constData(), usage().peak_mib,
                load_average().constData());
    std::fflush(stdout);
    std::_Exit(0);
}

// Drops the file's pages from the page cache, so that the next reader waits
// for the disk.
void drop_from_page_cache(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    ::fdatasync(descriptor);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    ::close(descriptor);
}

// Starts the application `runs` times in fresh processes in `directory` and
// prints the medians of what they report.
bool time_cold_starts(const char *what, const QString &directory, int runs, bool drop_file)
{
    std::vector<std::vector<double>> figures(8);
    QByteArray status;
    QByteArray loads;
    for (int run = 0; run < runs; ++run) {
        const QString path = QDir(directory).filePath(QStringLiteral("game_list.json"));
        if (drop_file)
            drop_from_page_cache(path);
        loads += (run > 0 ? " " : "") + load_average();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setWorkingDirectory(directory);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--cold-start"), QString::number(monotonic_ms(), 'f', 3)});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            return false;
        const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
        if (fields.size() < 9)
            return false;
        for (size_t i = 0; i < figures.size(); ++i)
            figures[i].push_back(fields[qsizetype(i)].toDouble());
        status = fields.mid(8).join(' ');
    }
    const auto median = [&](size_t i) { return summary(figures[i]).median; };
    std::printf("  %-34s %7.1f / %7.1f ms  (to main %.1f, Qt configured %.1f, window built %.1f), "
                "CPU %.0f ms; peak resident %.0f MiB; page faults %.0f minor, %.0f major; load %s  (%s)\n",
                what, median(3), summary(figures[3]).max, median(0), median(1), median(2), median(4),
                median(5), median(6), median(7), loads.constData(), status.constData());
    return true;
}

// The start of the application as a user makes it: a process of its own,
// from its start to the window shown, the catalogue in the current directory.
bool measure_cold_starts(const QString &directory)
{
    const int runs = 5;
    QTemporaryDir empty;
    if (!empty.isValid() || !write_file(empty.filePath(QStringLiteral("game_list.json")), "[]\n"))
        return false;
    std::printf("=== the application started in a fresh process, median / max of %d, to the window shown "
                "(target < 700 ms, < 300 MiB) ===\n",
                runs);
    std::fflush(stdout);
    if (!time_cold_starts("empty catalogue (Qt's fixed cost)", empty.path(), runs, false) ||
        !time_cold_starts("1,000,000 entries, file cached", directory, runs, false) ||
        !time_cold_starts("1,000,000 entries, file not cached", directory, runs, true))
        return false;
    std::fflush(stdout);
    QProcess steps;
    steps.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    steps.setWorkingDirectory(directory);
    steps.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--cold-steps")});
    return steps.waitForFinished(-1) && steps.exitStatus() == QProcess::NormalExit && steps.exitCode() == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--cold-steps") == 0)
        return cold_steps(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--cold-start") == 0)
        return cold_start(argc, argv, std::atof(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--entries") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qunsetenv("APPDIR");
        QApplication app(argc, argv);
        const int result = measure(std::atoi(argv[2]));
        std::fflush(stdout);
        return result;
    }

    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString path = dir.filePath(QStringLiteral("game_list.json"));
    if (argc == 2 && std::strcmp(argv[1], "cold") == 0)
        return write_file(path, generated_catalogue(1'000'000)) && measure_cold_starts(dir.path()) ? 0 : 1;
    int result = 0;
    for (const int entry_count : {10'000, 100'000, 1'000'000}) {
        if (!write_file(path, generated_catalogue(entry_count)))
            return 1;
        std::fflush(stdout);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.setWorkingDirectory(dir.path());
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--entries"), QString::number(entry_count)});
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            result = 1;
    }
    if (!measure_cold_starts(dir.path()))
        result = 1;

    std::printf("100 MB files, time to the outcome:\n");
    const qsizetype hundred_mb = 100 * 1024 * 1024;
    const struct {
        const char *what;
        QByteArray bytes;
    } large[] = {
        {"100 MB of '['", QByteArray(hundred_mb, '[')},
        {"100 MB string in an ignored member",
         "[{\"name\": \"a\", \"notes\": \"" + QByteArray(hundred_mb, 'x') + "\"}]"},
        {"100 MB of white space then 'x'", QByteArray(hundred_mb, ' ') + 'x'},
    };
    for (const auto &file : large) {
        if (!write_file(path, file.bytes))
            return 1;
        QElapsedTimer timer;
        timer.start();
        const CatalogueOutcome outcome = read_catalogue(path);
        std::printf("    %-36s %7.1f ms  %s\n", file.what, double(timer.nsecsElapsed()) / 1e6,
                    kind_name(outcome.kind));
    }
    return result;
}
