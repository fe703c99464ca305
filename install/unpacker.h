#pragma once

#include "install/archive_set.h"

#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// How far the unpacking of one set has come.
struct UnpackProgress {
    // Of the set's volumes, read by the unpacker so far.
    std::uint64_t volume_bytes_read = 0;
    std::uint64_t unpacked_bytes = 0;
    // The entry under way, as shown to the user.
    QString entry;
};

struct UnpackOutcome {
    qint64 files = 0;
    std::uint64_t bytes = 0;
};

// Thrown by unpack_set when stop was set.
struct UnpackStopped {};

// An archive entry's name as the user sees it: valid UTF-8 free of control
// characters as it is, anything else escaped ("\xff", "\x0a"), so that no
// name can forge a line or hide what it is.
QString shown_entry_name(QByteArrayView raw);

// Unpacks every entry of set into the folder open at folder_fd and checks
// each as it goes: its size against the one declared, the CRC32s a RAR set
// records (also of each volume's part of a split entry), and that nothing
// lands outside the folder. Throws Error with the reason, worded for
// "Install error: {reason}"; UnpackStopped once stop is set (polled at least
// once per MiB). on_progress is called after every block written.
UnpackOutcome unpack_set(const CheckedSet &set, int folder_fd, const std::atomic_bool &stop,
                         const std::function<void(const UnpackProgress &)> &on_progress);
