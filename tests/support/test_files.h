#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// Bytes that differ from one position (and one seed) to the next, so that a
// misplaced or mixed-up byte shows.
inline QByteArray pattern(qsizetype size, int seed = 0)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251 + seed * 17) % 256);
    return bytes;
}

// Contents of a file; a null array when it cannot be read.
inline QByteArray read_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Makes dir the working directory with game_list.json holding json, as the
// application finds its catalogue.
inline bool enter_with_catalogue(const QString &dir, const QByteArray &json)
{
    return QDir::setCurrent(dir) && write_file(dir + QStringLiteral("/game_list.json"), json);
}
