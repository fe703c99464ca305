/*
 * Styles the bar once, at construction: a borderless trough at least 8 pixels high, whose
 * accent-coloured chunk has the same rounded corners.
 */
#include "ui/gaming_progress_bar.h"

#include "ui/colors.h"

GamingProgressBar::GamingProgressBar()
{
    setMinimumHeight(8);
    setStyleSheet(u"QProgressBar { border: none; border-radius: 4px; background-color: " % colors::border %
                  u"; text-align: center; color: " % colors::secondary_text %
                  u"; font-size: 11px; }"
                  u" QProgressBar::chunk { background-color: " %
                  colors::accent % u"; border-radius: 4px; }");
}
