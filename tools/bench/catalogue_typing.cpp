// One catalogue size measured inside one process, so that its peak
// resident memory is its own.

#include "catalogue_typing.h"

#include "app/game_search_app.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"
#include "catalogue/suggestion_index.h"
#include "catalogue_bench_clock.h"
#include "catalogue_checks.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace catalogue_bench {

namespace {

// How one catalogue size is measured.
struct Scale {
    // 1,000,000 entries get 3 load runs, 11 key runs and a 16 ms target; 100,000 get 5, 21 and 2
    // ms; 10,000 get 5, 21 and no target.
    explicit Scale(int entry_count)
        : million(entry_count >= 1'000'000)
        , runs(million ? 3 : 5)
        , key_runs(million ? 11 : 21)
        , key_target(million                  ? 16
                     : entry_count >= 100'000 ? 2
                                              : 0)
    {}
    // Must stay declared first: members are initialised in declaration order, and the ones below
    // read it.
    bool million;
    int runs;
    int key_runs;
    double key_target;
};

// Zero stands for no target. The text is only printed; a missed target does not change the exit
// code.
QByteArray target(double value, const char *unit)
{
    return value > 0 ? QByteArray("target < ") + QByteArray::number(value) + ' ' + unit
                     : QByteArray("no target");
}

QString quoted(const QString &text)
{
    return u'\'' + text + u'\'';
}

// Each sample starts from a field holding text that no name contains, so
// that nothing learnt from the keystroke before helps.
const QString unrelated = QStringLiteral("#");

// Keystrokes as the user makes them: the field's text changes and the list
// and status follow. Keeps the worst median and maximum seen.
struct Keystrokes {
    GameSearchApp &window;
    int runs;
    double worst_median = 0;
    double worst_max = 0;

    // `before` is typed first, untimed, so that the keystroke starts from that state.
    double once(const QString &before, const QString &text)
    {
        window.search_input->setText(before);
        return elapsed_ms([&] { window.search_input->setText(text); });
    }
    // The last run leaves `text` in the field, so a caller can read status() for it straight
    // afterwards.
    Timing time(const QString &before, const QString &text)
    {
        std::vector<double> times;
        for (int run = 0; run < runs; ++run)
            times.push_back(once(before, text));
        return note(summary(times));
    }
    // The two worst values are tracked separately and may come from different keystrokes. Returns
    // its argument so that it can wrap summary().
    Timing note(const Timing &t)
    {
        worst_median = std::max(worst_median, t.median);
        worst_max = std::max(worst_max, t.max);
        return t;
    }
    QString status() const { return window.status_label->text(); }
};

void print_machine(int entry_count)
{
    // Has to run before the window is made, or the resident figure would already include the
    // catalogue.
    std::printf("=== %d entries, %.1f MB ===\n", entry_count,
                QFileInfo(QStringLiteral("game_list.json")).size() / 1048576.0);
    std::printf("machine: %u cores, load average %s; resident before loading (Qt, no window): %.0f MiB\n",
                std::thread::hardware_concurrency(), load_average().constData(), status_mib("VmRSS"));
}

// Constructs the window in the caller's optional, because the keystroke timings go on using it.
// Construction happens once, inside the timed call, so the median is that single sample.
void load_window(std::optional<GameSearchApp> &window, const Scale &scale)
{
    const Timing window_load = timed(1, [&] { window.emplace(Settings::defaults()); });
    // The peak is a high-water mark for the whole process, so it is read here, before typing can
    // raise it.
    const double load_peak = status_mib("VmHWM");
    const double load_resident = status_mib("VmRSS");
    std::printf("main window with the catalogue: %.1f ms, CPU %.1f ms (%s); peak resident %.0f MiB (%s), "
                "resident after %.0f MiB\n",
                window_load.median, window_load.cpu, qPrintable(window->status_label->text()), load_peak,
                target(scale.million ? 300 : 0, "MiB").constData(), load_resident);
}

void time_letters(Keystrokes &keys)
{
    std::vector<std::pair<Timing, QString>> letters;
    for (const char c : QByteArray("abcdefghijklmnopqrstuvwxyz0123456789")) {
        const QString letter(QLatin1Char{c});
        letters.emplace_back(keys.time(unrelated, letter), letter);
    }
    std::sort(letters.begin(), letters.end(),
              [](const auto &a, const auto &b) { return a.first.median > b.first.median; });
    std::printf("  one letter or digit typed into the field, the worst three:\n");
    for (int i = 0; i < 3; ++i) {
        // All timings are done by now and the field holds the last character tried, so the letter
        // is typed again to make the status match its row.
        keys.window.search_input->setText(letters[i].second);
        std::printf("    %-14s %7.2f / %7.2f ms  (%s)\n", qPrintable(quoted(letters[i].second)),
                    letters[i].first.median, letters[i].first.max, qPrintable(keys.status()));
    }
}

void time_queries(Keystrokes &keys)
{
    std::printf("  whole queries pasted into the field:\n");
    for (const char *query : {"e", "re", "war", "the ", "crown of", "v2", "zzz"}) {
        const QString text = QString::fromUtf8(query);
        const Timing t = keys.time(unrelated, text);
        std::printf("    %-14s %7.2f / %7.2f ms  (%s)\n", qPrintable(quoted(text)), t.median, t.max,
                    qPrintable(keys.status()));
    }
}

// The phrase typed one letter at a time, then taken back to its first letter.
void time_phrase(Keystrokes &keys, const QString &full)
{
    std::printf("  %s typed one letter at a time, then taken back:\n", qPrintable(quoted(full)));
    std::vector<QString> steps;
    // "abc" would give a, ab, abc, ab, a: n steps forward and n - 1 back. The full text appears
    // once, since typing it again would change nothing.
    for (qsizetype n = 1; n <= full.size(); ++n)
        steps.push_back(full.left(n));
    for (qsizetype n = full.size() - 1; n >= 1; --n)
        steps.push_back(full.left(n));
    // One list of samples per step. Each run goes through the whole phrase, so a keystroke starts
    // from the state the previous one left, unlike in Keystrokes::time().
    std::vector<std::vector<double>> times(steps.size());
    for (int run = 0; run < keys.runs; ++run) {
        // The run before ended on the first letter. Without this reset, step 0 would set the text
        // already there and time no change.
        keys.window.search_input->setText(unrelated);
        for (size_t s = 0; s < steps.size(); ++s)
            times[s].push_back(elapsed_ms([&] { keys.window.search_input->setText(steps[s]); }));
    }
    for (size_t s = 0; s < steps.size(); ++s) {
        const Timing t = keys.note(summary(times[s]));
        // Replays the step from its true predecessor, untimed, because the field still holds the
        // last step when the rows are printed.
        keys.window.search_input->setText(s == 0 ? unrelated : steps[s - 1]);
        keys.window.search_input->setText(steps[s]);
        // For "star of the", 11 characters long, steps 0 to 10 print "+" and the 10 after them
        // "-".
        std::printf("    %s%-14s %7.2f / %7.2f ms  (%s)\n", s < size_t(full.size()) ? "+" : "-",
                    qPrintable(quoted(steps[s])), t.median, t.max, qPrintable(keys.status()));
    }
}

void time_keystrokes(GameSearchApp &window, const Scale &scale)
{
    std::printf("one keystroke (list of 30, status), median / max of %d, %s:\n", scale.key_runs,
                target(scale.key_target, "ms").constData());
    // Shared by the calls below, so that the worst keystroke printed at the end covers letters,
    // queries and phrases together.
    Keystrokes keys{window, scale.key_runs};
    time_letters(keys);
    time_queries(keys);
    for (const char *phrase : {"star of the", "alchemist"})
        time_phrase(keys, QString::fromUtf8(phrase));
    std::printf("  worst keystroke: median %.2f ms, max %.2f ms (%s)\n", keys.worst_median, keys.worst_max,
                target(scale.key_target, "ms").constData());
    // Still counts the load: if typing needed no more memory than loading did, this repeats the
    // peak printed then.
    std::printf("peak resident after typing: %.0f MiB\n", status_mib("VmHWM"));
}

// The same on a window that is shown: the list is laid out and painted
// before the next keystroke.
void time_painted_keystrokes(GameSearchApp &window, int key_runs)
{
    window.show();
    // Lets the window's first layout and paint happen outside the samples.
    QCoreApplication::processEvents();
    std::printf("one keystroke on the shown window, laid out and painted, median / max of %d:\n", key_runs);
    for (const char *query : {"e", "st", "zzz"}) {
        const QString text = QString::fromUtf8(query);
        std::vector<double> times;
        for (int run = 0; run < key_runs; ++run) {
            window.search_input->setText(unrelated);
            // Finishes the layout and paint of the reset text here, or they would be counted in
            // the keystroke that follows.
            QCoreApplication::processEvents();
            times.push_back(elapsed_ms([&] {
                window.search_input->setText(text);
                // Changing the text only schedules the repaint; running the event loop inside the
                // timed call brings layout and painting into the figure.
                QCoreApplication::processEvents();
            }));
        }
        const Timing t = summary(times);
        std::printf("    %-14s %7.2f / %7.2f ms\n", qPrintable(quoted(text)), t.median, t.max);
    }
}

// The names are made from outcome.games, and the two are kept together so that the checks can
// compare them after the timing.
struct Loaded {
    CatalogueOutcome outcome;
    QStringList names;
};

// The three load steps apart; each step's result of the run before is
// freed before the clock starts.
Loaded time_load_steps(const Scale &scale)
{
    Loaded loaded;
    std::optional<SuggestionIndex> built;
    const Timing read = timed(
        scale.runs, [&] { loaded.outcome = read_catalogue(QStringLiteral("game_list.json")); },
        [&] { loaded.outcome = CatalogueOutcome(); });
    // Works on the outcome left by the last reading run, as the indexing below works on the last
    // names, so the three steps must keep this order.
    const Timing naming = timed(
        scale.runs, [&] { loaded.names = display_names(loaded.outcome.games); },
        [&] { loaded.names.clear(); });
    const Timing indexing = timed(
        scale.runs, [&] { built.emplace(loaded.names); }, [&] { built.reset(); });
    // The index is built only to be timed; the outcome and the names are what the caller gets.
    built.reset();
    // The totals add up the three medians and are not the median of whole loads. CPU time can
    // exceed wall time where a step uses several threads.
    std::printf(
        "load, median of %d, wall (CPU of all threads): read+parse %.1f (%.1f) ms, display names %.1f "
        "(%.1f) ms, search index %.1f (%.1f) ms, total %.1f (%.1f) ms (%s)\n",
        scale.runs, read.median, read.cpu, naming.median, naming.cpu, indexing.median, indexing.cpu,
        read.median + naming.median + indexing.median, read.cpu + naming.cpu + indexing.cpu,
        target(scale.million ? 1000 : 0, "ms").constData());
    return loaded;
}

} // namespace

// The order matters: memory is read before the window exists, hidden typing comes before the
// window is shown, and the load steps come last.
int measure(int entry_count)
{
    const Scale scale(entry_count);
    print_machine(entry_count);
    std::optional<GameSearchApp> window;
    load_window(window, scale);
    time_keystrokes(*window, scale);
    time_painted_keystrokes(*window, scale.key_runs);
    // Destroys the window first, so that the load steps are not timed beside its copy of the
    // catalogue.
    window.reset();

    const Loaded loaded = time_load_steps(scale);
    // Both checks run before the exit code is formed, so a difference in the names does not keep
    // the ranking from being checked.
    const qsizetype names_differing = check_display_names(loaded.outcome, loaded.names);
    const qsizetype differing = check_ranking(loaded.names);
    return differing == 0 && names_differing == 0 ? 0 : 1;
}

} // namespace catalogue_bench
