// How a partial file is named after the final name and the part link, and
// which final names would collide with partial or validators files.
#include "download/partial_names.h"

#include "base/error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringBuilder>
#include <QStringView>

QString partial_file_path(const QString &final_path, const QString &part_link)
{
    const QByteArray digest = QCryptographicHash::hash(part_link.toUtf8(), QCryptographicHash::Sha256)
                                  .toHex()
                                  .first(partial_digest_length);
    const QString suffix = u'.' % QString::fromLatin1(digest) % u".part";
    const qsizetype slash = final_path.lastIndexOf(u'/');
    const QStringView name = QStringView(final_path).sliced(slash + 1);
    // The longest start of the name, in whole characters, that fits with the
    // suffix. Every character takes at least a byte, so the pass ends within
    // max_name_bytes characters, however long the name.
    const qsizetype budget = max_name_bytes - suffix.size();
    qsizetype kept = 0;
    qsizetype bytes = 0;
    while (kept < name.size()) {
        const qsizetype units =
            kept + 1 < name.size() && name[kept].isHighSurrogate() && name[kept + 1].isLowSurrogate() ? 2 : 1;
        bytes += QFile::encodeName(name.sliced(kept, units).toString()).size();
        if (bytes > budget)
            break;
        kept += units;
    }
    return final_path.first(slash + 1) % name.first(kept) % suffix;
}

void check_final_name(const QString &final_path)
{
    const QString final_name = final_path.sliced(final_path.lastIndexOf(u'/') + 1);
    // Every character takes at least a byte: a longer name is not encoded at all.
    if (final_name.size() > max_name_bytes || QFile::encodeName(final_name).size() > max_name_bytes)
        throw Error(u"The file name is too long (" % QString::number(final_name.size()) % u" characters): " %
                    (final_name.size() > 60 ? QString(final_name.first(57) % u"...") : final_name));
    // A final name shaped like another link's partial file, or its validators
    // file, would replace it. A QRegularExpression is reentrant, not
    // thread-safe: each download thread keeps its own.
    static thread_local const QRegularExpression partial_name(
        QStringLiteral(R"re(\.[0-9a-f]{8}\.(part|meta)$)re"));
    if (partial_name.match(final_name).hasMatch())
        throw Error(u"The file name is reserved for unfinished downloads: " % final_name);
}
