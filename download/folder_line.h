#pragma once

#include <QGroupBox>
#include <QString>

class GamingButton;
class QLabel;

// The "Download Location" box of the download dialog: the folder a batch
// saves into, shown as plain text, and the Browse button that picks another.
// The dialog keeps the folder itself; this box only shows and asks for it.
class FolderLine final : public QGroupBox {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FolderLine)

public:
    explicit FolderLine(const QString &folder, QWidget *parent = nullptr);

    // Asks the user for a folder, starting at from, and shows the choice;
    // empty when the user cancels.
    QString choose_folder(const QString &from);

    QLabel *const folder_label;
    GamingButton *const browse_btn;
};
