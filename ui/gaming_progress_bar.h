#pragma once

#include <QProgressBar>

// Thin, flat progress bar used by every window.
class GamingProgressBar final : public QProgressBar {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GamingProgressBar)

public:
    GamingProgressBar();
};
