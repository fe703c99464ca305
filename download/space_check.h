#pragma once

#include <QString>
#include <QtGlobal>

// Throws Error "Not enough free space for {file name}: {need} needed, {free}
// free." when the need bytes still to come for final_path would leave less
// than free_space_margin free on its folder's file system. A file system
// that cannot tell its free space is not refused.
void require_free_space(const QString &final_path, qint64 need);
