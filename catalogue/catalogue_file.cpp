#include "catalogue/catalogue_file.h"

#include "catalogue/display_name.h"
#include "catalogue/huge_pages.h"
#include "catalogue/json_reader.h"
#include "catalogue/parallel_runs.h"
#include "catalogue/string_block.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringBuilder>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString describe(JsonScalar kind, QByteArrayView raw)
{
    switch (kind) {
    case JsonScalar::null_value:
        return QStringLiteral("null");
    case JsonScalar::false_value:
        return QStringLiteral("false");
    case JsonScalar::true_value:
        return QStringLiteral("true");
    case JsonScalar::number:
        return json_number_is_zero(raw) ? QStringLiteral("the number zero") : QStringLiteral("a number");
    case JsonScalar::string:
        return raw.isEmpty() ? QStringLiteral("empty text") : QStringLiteral("text");
    }
    return {};
}

// Collects the entries while the reader goes through the text. A content
// error is only remembered: a syntax error further on still wins.
class CatalogueBuilder final : public JsonHandler {
public:
    // `text_size` is the size of the whole text in bytes.
    explicit CatalogueBuilder(qsizetype text_size)
        : text_size(text_size)
    {}

    void begin_container(bool is_object) override
    {
        if (depth == 0) {
            top_is_object = is_object;
        } else if (depth == 1 && !top_is_object) {
            ++entry_number;
            if (is_object) {
                in_entry = true;
                name = Name::missing;
                name_is_next = false;
            } else {
                fail(u"entry " % QString::number(entry_number) % u" must be an object, found an array");
            }
        } else if (depth == 2 && in_entry && name_is_next) {
            name = Name::open_container;
            name_container_empty = true;
            name_is_next = false;
        } else if (depth == 3 && name == Name::open_container) {
            name_container_empty = false;
        }
        ++depth;
    }

    void end_container(bool is_object) override
    {
        --depth;
        if (depth == 2 && name == Name::open_container) {
            // An empty array or object counts as no name at all.
            if (name_container_empty)
                name = Name::empty;
            else
                set_bad_name(u"a non-empty " % QString::fromLatin1(is_object ? "object" : "array"));
        } else if (depth == 1 && in_entry) {
            in_entry = false;
            if (name == Name::bad)
                fail(u"entry " % QString::number(entry_number) % u" has a name that is not text: " %
                     bad_name);
            if (error.isEmpty())
                games.append(GameRecord{name == Name::text ? std::move(name_text) : QString()});
        }
    }

    void member_name(QByteArrayView raw) override
    {
        if (depth == 1 && top_is_object) {
            fail(QStringLiteral("the catalogue must be a list of games, found an object with members"));
        } else if (depth == 2 && in_entry) {
            name_is_next = raw == "name" || (raw.contains('\\') && decode_json_string(raw) == u"name");
        } else if (depth == 3 && name == Name::open_container) {
            name_container_empty = false;
        }
    }

    void scalar(JsonScalar kind, QByteArrayView raw) override
    {
        if (depth == 0) {
            if (kind != JsonScalar::string || !raw.isEmpty())
                fail(u"the catalogue must be a list of games, found " % describe(kind, raw));
        } else if (depth == 1 && !top_is_object) {
            ++entry_number;
            fail(u"entry " % QString::number(entry_number) % u" must be an object, found " %
                 describe(kind, raw));
        } else if (depth == 2 && in_entry && name_is_next) {
            name_is_next = false;
            take_name(kind, raw);
        } else if (depth == 3 && name == Name::open_container) {
            name_container_empty = false;
        }
    }

    QList<GameRecord> games;
    QString error;

private:
    // The state of the entry's last "name" member so far; only the last one counts.
    enum class Name { missing, empty, text, bad, open_container };

    void fail(const QString &message)
    {
        if (error.isEmpty())
            error = message;
    }

    void set_bad_name(const QString &found)
    {
        name = Name::bad;
        bad_name = found;
    }

    void take_name(JsonScalar kind, QByteArrayView raw)
    {
        switch (kind) {
        case JsonScalar::string:
            name = Name::text;
            if (error.isEmpty())
                name_text = decoded(raw);
            return;
        case JsonScalar::null_value:
        case JsonScalar::false_value:
            name = Name::empty;
            return;
        case JsonScalar::number:
            if (json_number_is_zero(raw)) {
                name = Name::empty;
                return;
            }
            break;
        case JsonScalar::true_value:
            break;
        }
        set_bad_name(describe(kind, raw));
    }

    // The names share one block: a catalogue holds up to millions of them.
    // A string decodes to no more units than it has bytes, and the strings
    // of a text lie apart within it with their quotes, so a block of as many
    // units as the text has bytes holds them all, each followed by u'\0'.
    QString decoded(QByteArrayView raw)
    {
        if (raw.isEmpty())
            return decode_json_string(raw);
        if (!block)
            block.emplace(text_size);
        char16_t *const out = block->data() + block_used;
        qsizetype size = raw.size();
        for (qsizetype i = 0; i < size; ++i) {
            const auto byte = static_cast<unsigned char>(raw[i]);
            if (byte >= 0x80 || byte == '\\') {
                const QString text = decode_json_string(raw);
                // Never more units than bytes; were it ever so, the string
                // stands alone rather than run past its room in the block.
                if (text.size() > raw.size())
                    return text;
                size = text.size();
                std::copy_n(text.utf16(), size, out);
                break;
            }
            out[i] = byte;
        }
        out[size] = u'\0';
        QString text = block->string(block_used, size);
        block_used += size + 1;
        return text;
    }

    qsizetype text_size;
    std::optional<StringBlock> block;
    qsizetype block_used = 0;
    int depth = 0;
    bool top_is_object = false;
    qsizetype entry_number = 0;
    bool in_entry = false;
    bool name_is_next = false;
    Name name = Name::missing;
    bool name_container_empty = false;
    QString name_text;
    QString bad_name;
};

// Far beyond any catalogue (the shipped one is some kilobytes), and within
// what parsing holds in memory at once.
constexpr qsizetype max_catalogue_size = 256 * 1024 * 1024;

CatalogueOutcome failure(CatalogueOutcome::Kind kind, const QString &error)
{
    CatalogueOutcome outcome;
    outcome.kind = kind;
    outcome.error = error;
    return outcome;
}

} // namespace

QString resource_path(const QString &relative_path)
{
    QString base;
    const QString package_root = qEnvironmentVariable("APPDIR");
    if (!package_root.isEmpty()) {
        const QString data = QDir(package_root).absoluteFilePath(QStringLiteral("usr/share/vexlo"));
        if (QFileInfo(data).isDir())
            base = data;
    }
    if (base.isEmpty())
        base = QDir::currentPath();
    return QDir::toNativeSeparators(QDir(base).filePath(relative_path));
}

CatalogueOutcome read_catalogue(const QString &path)
{
    if (!QFileInfo::exists(path))
        return failure(CatalogueOutcome::Kind::missing, QString());
    try {
        // Opened without blocking, so that a FIFO at the path cannot hold up
        // the start; what was opened is then checked, not the path again.
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0)
            return failure(CatalogueOutcome::Kind::load_error,
                           u"Cannot open the file: " % qt_error_string(errno));
        QFile file;
        if (!file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(descriptor);
            return failure(CatalogueOutcome::Kind::load_error,
                           u"Cannot open the file: " % file.errorString());
        }
        struct stat status {};
        if (::fstat(descriptor, &status) != 0)
            return failure(CatalogueOutcome::Kind::load_error,
                           u"Cannot open the file: " % qt_error_string(errno));
        if (S_ISDIR(status.st_mode))
            return failure(CatalogueOutcome::Kind::load_error,
                           QStringLiteral("Cannot open the file: file to open is a directory"));
        if (!S_ISREG(status.st_mode))
            return failure(CatalogueOutcome::Kind::load_error,
                           QStringLiteral("Cannot open the file: it is not a regular file"));
        if (status.st_size > max_catalogue_size)
            return failure(CatalogueOutcome::Kind::load_error,
                           u"Cannot read the file: it is larger than " %
                               QString::number(max_catalogue_size / (1024 * 1024)) % u" MiB");
        // The size seen above: a file that grows meanwhile is cut there.
        QByteArray bytes(qsizetype(status.st_size), Qt::Uninitialized);
        advise_huge_pages(bytes.data(), size_t(bytes.size()));
        const qint64 got = file.read(bytes.data(), bytes.size());
        if (got < 0 || file.error() != QFileDevice::NoError)
            return failure(CatalogueOutcome::Kind::load_error,
                           u"Cannot read the file: " % file.errorString());
        return parse_catalogue(QByteArrayView(bytes.constData(), got));
    } catch (const std::bad_alloc &) {
        return failure(CatalogueOutcome::Kind::load_error,
                       QStringLiteral("Not enough memory to read the file"));
    }
}

CatalogueOutcome parse_catalogue(QByteArrayView bytes)
{
    const qsizetype bad_byte = invalid_utf8_offset(bytes);
    if (bad_byte >= 0)
        return failure(CatalogueOutcome::Kind::load_error,
                       u"The file is not UTF-8 text (invalid byte at byte offset " %
                           QString::number(bad_byte) % u')');
    CatalogueBuilder builder(bytes.size());
    if (const std::optional<JsonSyntaxError> syntax = read_json(bytes, builder))
        return failure(CatalogueOutcome::Kind::syntax_error, syntax->message());
    if (!builder.error.isEmpty())
        return failure(CatalogueOutcome::Kind::load_error, builder.error);
    CatalogueOutcome outcome;
    outcome.games = std::move(builder.games);
    return outcome;
}

QStringList display_names(const QList<GameRecord> &games)
{
    const qsizetype count = games.size();
    const GameRecord *const in = games.constData();
    // The names share one block, each with room for the longest title its
    // path can give, and u'\0' behind it.
    std::vector<qsizetype> offsets;
    assign_fresh(offsets, size_t(count) + 1);
    constexpr qsizetype room_without_title = 12; // "Unknown Game"
    for (qsizetype i = 0; i < count; ++i)
        offsets[size_t(i) + 1] = offsets[size_t(i)] + std::max(in[i].name.size(), room_without_title) + 1;
    StringBlock block(offsets.back());
    char16_t *const units = block.data();

    QStringList names;
    names.reserve(count);
    advise_huge_pages(names.data(), size_t(count) * sizeof(QString));
    names.resize(count);
    // Each run writes its own names; the list is not touched otherwise until all are done.
    QString *const out = names.data();
    constexpr qsizetype names_per_run = 8192;
    for_each_run(count, names_per_run, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const qsizetype at = offsets[size_t(i)];
            const qsizetype room = offsets[size_t(i) + 1] - at - 1;
            const qsizetype size = write_display_name(in[i].name, units + at, room);
            if (size < 0) {
                out[i] = display_name(in[i].name);
                continue;
            }
            units[at + size] = u'\0';
            out[i] = block.string(at, size);
        }
    });
    return names;
}
