#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <array>
#include <string_view>

// A link whose display name holds one of these (in any letter case) is an
// optional part.
inline constexpr std::array<QStringView, 6> optional_part_keywords = {
    u"selective", u"optional", u"bonus", u"extras", u"dlc", u"addon",
};

// A part file on disk strictly larger than this many bytes counts as complete.
inline constexpr qint64 complete_file_threshold = 1'048'576;

// The last "/"-piece of the link, or fallback when that piece is shorter
// than 5 characters.
QString link_display_name(const QString &link, const QString &fallback);

bool link_is_optional(const QString &link);

// The local file name of a part: a single name, never empty, that denotes a
// file directly inside whatever folder it is joined to. Path pieces equal to
// file_host_domain never name a file. Never throws.
QString extract_filename(const QString &url, const QString &game_name, bool is_optional,
                         const QString &file_host_domain);

// A byte count for people, such as "700.0 MB".
QString format_bytes(qint64 bytes_value);

// The value with exactly one decimal, rounded from the exact double with
// ties to even ("1.2" for 1.25), as format_bytes writes its numbers.
QString format_one_decimal(double value);
// The same digits, written into buffer.
std::string_view one_decimal_digits(double value, std::array<char, 32> &buffer);

// Where a part file lives once complete: the name joined to the folder as
// text. QDir would read a name that begins with ":" as a resource path.
QString final_file_path(const QString &download_folder, const QString &file_name);

// The size of the regular file at path when it counts as complete (strictly
// larger than complete_file_threshold), otherwise -1.
qint64 complete_file_size(const QString &path);
