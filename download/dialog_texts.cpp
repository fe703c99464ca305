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

namespace {

constexpr qint64 bytes_per_mb = 1'048'576;
constexpr qsizetype listed_complete_parts = 5;

QLatin1StringView latin1(std::string_view digits)
{
    return {digits.data(), qsizetype(digits.size())};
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
    QString text = u"Found " % QString::number(complete.size()) %
                   u" existing files that will be skipped:\n\n" %
                   complete.first(std::min(complete.size(), listed_complete_parts)).join(u'\n');
    if (complete.size() > listed_complete_parts)
        text += u"\n... and " % QString::number(complete.size() - listed_complete_parts) % u" more";
    return text + u"\n\nDownloads will resume from where they left off for incomplete files.";
}

QString MegabyteLine::changed_text(qint64 downloaded, qint64 total)
{
    if (downloaded <= 0 || total <= 0)
        return {};
    std::array<char, 32> downloaded_buffer;
    std::array<char, 32> total_buffer;
    const std::string_view downloaded_mb =
        one_decimal_digits(double(downloaded) / bytes_per_mb, downloaded_buffer);
    const std::string_view total_mb = one_decimal_digits(double(total) / bytes_per_mb, total_buffer);
    if (downloaded_mb == shown_downloaded_mb && total_mb == shown_total_mb)
        return {};
    shown_downloaded_mb = downloaded_mb;
    shown_total_mb = total_mb;
    return u"Downloaded: " % latin1(downloaded_mb) % u" MB / " % latin1(total_mb) % u" MB";
}

void MegabyteLine::clear()
{
    shown_downloaded_mb.clear();
    shown_total_mb.clear();
}
