#pragma once

// The name of a download's partial file, beside the final name, and the
// final names that cannot stand beside partial files. Names only: nothing
// here touches the disk.

#include <QString>
#include <QtGlobal>

// NAME_MAX of the usual file systems, in bytes of the encoded name.
inline constexpr qsizetype max_name_bytes = 255;
// Hex digits of the part link's digest in a partial file's name.
inline constexpr qsizetype partial_digest_length = 8;

// Where the body of the file at final_path collects until it is complete:
// beside it, its name followed by a short digest of part_link and ".part",
// the name cut short when the whole would not fit the file system. Only
// transfers given the same part link share it.
QString partial_file_path(const QString &final_path, const QString &part_link);

// Throws Error when the name of final_path cannot stand beside partial
// files: too long for the file system, or shaped like a partial file or a
// validators file, which it would replace.
void check_final_name(const QString &final_path);
