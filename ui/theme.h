#pragma once

#include <QPalette>

// The application's dark palette, the same colour for a role in every group.
QPalette dark_palette();
