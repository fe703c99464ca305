/*
 * Builds the download dialog's warnings and its megabyte line as plain strings, with an empty
 * string meaning there is nothing to say. The notices read a finished PartPlan and cut long lists
 * short. MegabyteLine remembers for each count the byte range that gives the digits on show, so
 * most reports cost two comparisons and no formatting.
 */
#include "download/dialog_texts.h"

#include "download/part_naming.h"

#include <QFile>
#include <QFileInfo>
#include <QStringBuilder>
#include <QStringList>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <tuple>
#include <utility>

namespace {

constexpr qint64 bytes_per_mb = 1'048'576;
constexpr qsizetype listed_complete_parts = 5;
constexpr qsizetype listed_shared_names = 5;

QLatin1StringView latin1(std::string_view digits)
{
    // Borrows the characters, so the result must not outlive the string it came from.
    return {digits.data(), qsizetype(digits.size())};
}

// The positive byte counts whose MB value rounds to the same tenth as
// bytes does, worked out in whole numbers; ties go to the even tenth, as
// in the digits shown. Empty where a count is too large to be exact as a
// double (it is then always worked out).
std::pair<qint64, qint64> same_tenth(qint64 bytes)
{
    // An empty range, low above high, contains no count, so update() works out the digits each
    // time.
    if (bytes <= 0 || bytes >= (qint64(1) << 52))
        return {1, 0};
    constexpr qint64 half = bytes_per_mb / 2;
    qint64 tenth = bytes * 10 / bytes_per_mb;
    const qint64 rest = bytes * 10 % bytes_per_mb;
    // 262144 bytes are exactly 0.25 MB: tenth is 2 and rest equals half, so the even 2 stays.
    if (rest > half || (rest == half && tenth % 2 == 1))
        ++tenth;
    // The edges lie where 20 * bytes = (2 * tenth -+ 1) * bytes_per_mb.
    const qint64 lower_edge = (2 * tenth - 1) * bytes_per_mb;
    const qint64 upper_edge = (2 * tenth + 1) * bytes_per_mb;
    qint64 low = 1;
    if (tenth > 0) {
        // For 1572864 bytes (1.5 MB) tenth is 15 and the edges divided by 20 are 1520435.2 and
        // 1625292.8, giving 1520436 to 1625292. An exact edge belongs to the even neighbour:
        // 262144 ends the range of 0.2, and 0.3 starts at 262145.
        low = lower_edge / 20 + (lower_edge % 20 != 0 || tenth % 2 == 1 ? 1 : 0);
    }
    const qint64 high = upper_edge / 20 - (upper_edge % 20 == 0 && tenth % 2 == 1 ? 1 : 0);
    return {low, high};
}

} // namespace

QString download_folder_problem(const QString &folder)
{
    if (!QFileInfo::exists(folder))
        return u"The selected download folder does not exist:\n" % folder %
               u"\n\nPlease select a valid folder.";
    // The user's own permission, as the system will check it when the file is opened.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return u"You don't have permission to write to:\n" % folder %
               u"\n\nPlease select a different folder.";
    return {};
}

QString complete_parts_notice(const PartPlan &plan)
{
    QStringList complete;
    for (const PlannedPart &part : plan) {
        if (part.complete_size)
            complete.append(part.file_name % u" (" % format_bytes(*part.complete_size) % u')');
    }
    if (complete.isEmpty())
        return {};
    // With seven complete parts the count says 7, five are listed and the last line says 2 more.
    QString text = u"Found " % QString::number(complete.size()) %
                   u" existing files that will be skipped:\n\n" %
                   complete.first(std::min(complete.size(), listed_complete_parts)).join(u'\n');
    if (complete.size() > listed_complete_parts)
        text += u"\n... and " % QString::number(complete.size() - listed_complete_parts) % u" more";
    return text + u"\n\nDownloads will resume from where they left off for incomplete files.";
}

QString shared_names_notice(const PartPlan &plan, const QList<qsizetype> &part_numbers)
{
    const QList<SharedName> shared = shared_names(plan);
    if (shared.isEmpty())
        return {};
    QStringList lines;
    for (const SharedName &name : shared.first(std::min(shared.size(), listed_shared_names))) {
        QStringList numbers;
        for (const qsizetype index : name.parts)
            numbers.append(QString::number(part_numbers.value(index, index + 1)));
        lines.append(name.file_name % u": parts " % numbers.join(QStringLiteral(", ")));
    }
    if (shared.size() > listed_shared_names)
        lines.append(u"... and " % QString::number(shared.size() - listed_shared_names) % u" more");
    return u"Some selected parts would be saved under the same file name:\n\n" % lines.join(u'\n') %
           u"\n\nOnly the first part of each name can be downloaded; the others would overwrite it or be "
           u"skipped as complete.\n\nDownload only the first part of each name?";
}

bool MegabyteLine::ShownTenths::update(qint64 bytes)
{
    if (low <= bytes && bytes <= high)
        return false;
    std::array<char, 32> buffer;
    const std::string_view now = one_decimal_digits(double(bytes) / bytes_per_mb, buffer);
    std::tie(low, high) = same_tenth(bytes);
    // Reached with equal digits when the range is empty for a very large count; the text on show
    // then still holds.
    if (now == digits)
        return false;
    digits = now;
    return true;
}

QString MegabyteLine::changed_text(qint64 downloaded, qint64 total)
{
    if (downloaded <= 0 || total <= 0)
        return {};
    const bool downloaded_changed = downloaded_mb.update(downloaded);
    // Both counts must be updated even when the first has changed, so total_mb.update() stands
    // before the && and cannot be skipped.
    if (!total_mb.update(total) && !downloaded_changed)
        return {};
    return u"Downloaded: " % latin1(downloaded_mb.digits) % u" MB / " % latin1(total_mb.digits) % u" MB";
}

void MegabyteLine::clear()
{
    // The default range is empty and the digits are blank, so the next known count builds the line
    // again.
    downloaded_mb = {};
    total_mb = {};
}
