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

bool MegabyteLine::ShownTenths::update(qint64 bytes)
{
    if (low <= bytes && bytes <= high)
        return false;
    std::array<char, 32> buffer;
    const std::string_view now = one_decimal_digits(double(bytes) / bytes_per_mb, buffer);
    if (now == digits) {
        low = std::min(low, bytes);
        high = std::max(high, bytes);
        return false;
    }
    digits = now;
    low = high = bytes;
    return true;
}

QString MegabyteLine::changed_text(qint64 downloaded, qint64 total)
{
    if (downloaded <= 0 || total <= 0)
        return {};
    const bool downloaded_changed = downloaded_mb.update(downloaded);
    if (!total_mb.update(total) && !downloaded_changed)
        return {};
    return u"Downloaded: " % latin1(downloaded_mb.digits) % u" MB / " % latin1(total_mb.digits) % u" MB";
}

void MegabyteLine::clear()
{
    downloaded_mb = {};
    total_mb = {};
}
