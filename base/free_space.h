#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// What is kept free on every file system we write to: a download or an
// install that would leave less fails before its first byte.
inline constexpr std::uint64_t free_space_margin = 64ull * 1024 * 1024;

// Bytes an unprivileged writer may still use on the file system that holds
// folder; nullopt when the system cannot tell.
std::optional<std::uint64_t> free_bytes(const QString &folder);

// Whether need bytes fit into free while free_space_margin stays free.
constexpr bool fits_with_margin(std::uint64_t need, std::uint64_t free)
{
    return free >= free_space_margin && need <= free - free_space_margin;
}
