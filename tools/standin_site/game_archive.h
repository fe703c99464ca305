#pragma once

#include "rar_writer.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>

// The stored RAR5 archive of one game's generated folder, whose volumes the
// file host serves as the game's parts. The layout, and so every volume's
// size, is known at once; the checksums, which read all the folder's bytes,
// are worked out at the first read.
class GameArchive final {
public:
    // volume_size 0 makes one whole archive.
    GameArchive(QList<RarEntry> entries, std::uint64_t volume_size);

    qsizetype volume_count() const { return layout.volume_count(); }
    std::uint64_t volume_size(qsizetype volume) const { return layout.volume_size(volume); }
    // Safe from several threads at once.
    void read(qsizetype volume, std::uint64_t offset, char *out, std::size_t length) const;

private:
    QList<RarEntry> entries;
    RarOptions options;
    RarSet layout;
    mutable std::once_flag checksummed_once;
    mutable std::optional<RarSet> checksummed;
};

// A small game folder of about data_bytes bytes below folder ("" for the
// archive's root): a readme naming the game and one large data file, its
// bytes drawn from seed.
QList<RarEntry> generated_game_folder(const QString &folder, const QString &title, const QString &stem,
                                      quint64 seed, std::uint64_t data_bytes);
