// The path of a game's absolute address, from which its display name is
// made; an address whose host part is malformed has none.

#pragma once

#include <QString>

#include <optional>
#include <string_view>

namespace name_rules {

// The path of an address, or nothing when its host part is malformed.
std::optional<QString> address_path(const QString &address);

// address_path() for an address in ASCII. RFC 3986's pattern ends the
// scheme at the first ':' (when no '/', '?' or '#' comes before it), the
// authority at the first '/', '?' or '#' after "//", and the path at the
// first '?' or '#'.
std::optional<std::string_view> ascii_address_path(std::string_view address);

} // namespace name_rules
