/*
 * Builds the dark palette by walking a constant table of role and colour pairs and writing each
 * one into a new palette.
 */
#include "ui/theme.h"

#include "ui/colors.h"

#include <array>
#include <utility>

namespace {

struct RoleColour {
    QPalette::ColorRole role;
    QLatin1StringView colour;
};

// Roles without a row here, such as Mid, are never set by dark_palette().
constexpr std::array palette_table{
    RoleColour{QPalette::Window, colors::window_background},
    RoleColour{QPalette::WindowText, colors::text},
    RoleColour{QPalette::Base, colors::panel},
    RoleColour{QPalette::AlternateBase, colors::field},
    RoleColour{QPalette::ToolTipBase, colors::field},
    RoleColour{QPalette::ToolTipText, colors::text},
    RoleColour{QPalette::Text, colors::text},
    RoleColour{QPalette::Button, colors::button_face},
    RoleColour{QPalette::ButtonText, colors::text},
    RoleColour{QPalette::BrightText, colors::bright_text},
    RoleColour{QPalette::Link, colors::accent},
    RoleColour{QPalette::Highlight, colors::accent},
    RoleColour{QPalette::HighlightedText, colors::on_accent},
};

} // namespace

QPalette dark_palette()
{
    QPalette palette;
    // All writes the active, inactive and disabled groups together, so disabled text gets the same
    // colour as enabled text unless a caller changes it afterwards.
    for (const auto &[role, colour] : palette_table)
        palette.setColor(QPalette::All, role, QColor(colour));
    return palette;
}
