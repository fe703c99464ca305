#pragma once

#include <QLatin1StringView>

// The colour set every style sheet of the application draws from.
namespace colors {

inline constexpr QLatin1StringView window_background{"#0d0d0d"};
inline constexpr QLatin1StringView panel{"#161616"};         // group boxes, header panels
inline constexpr QLatin1StringView field{"#1a1a1a"};         // inputs, lists, scroll areas
inline constexpr QLatin1StringView border{"#27272a"};        // also secondary buttons, bar trough
inline constexpr QLatin1StringView border_strong{"#3f3f46"}; // button borders and hover
inline constexpr QLatin1StringView pressed{"#52525b"};       // pressed buttons, placeholder text
inline constexpr QLatin1StringView muted_text{"#71717a"};
inline constexpr QLatin1StringView secondary_text{"#a1a1aa"};
inline constexpr QLatin1StringView text{"#e5e5e5"};
inline constexpr QLatin1StringView on_accent{"#ffffff"}; // also required-part check boxes
inline constexpr QLatin1StringView accent{"#3b82f6"};
inline constexpr QLatin1StringView accent_hover{"#2563eb"};
inline constexpr QLatin1StringView accent_pressed{"#1d4ed8"};
inline constexpr QLatin1StringView danger_text{"#f87171"};
inline constexpr QLatin1StringView danger_text_hover{"#fca5a5"};
inline constexpr QLatin1StringView optional_part{"#eab308"};

// Palette-only colours.
inline constexpr QLatin1StringView button_face{"#212121"};
inline constexpr QLatin1StringView bright_text{"#ef4444"};

} // namespace colors
