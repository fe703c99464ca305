// The download dialog's folder box: its look and the folder chooser it opens.

#include "download/folder_line.h"

#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/style.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringBuilder>

namespace {

QString folder_sheet()
{
    // The focus border shows only to the keyboard: a click never focuses the line.
    return u"QLabel { color: " % colors::secondary_text % u"; padding: 10px; background-color: " %
           colors::field % u"; border-radius: 6px; border: 1px solid " % colors::border %
           u"; font-size: 12px; } QLabel:focus { border-color: " % colors::accent % u"; }";
}

QString save_to_text(const QString &folder)
{
    return u"Save to: " % folder;
}

} // namespace

FolderLine::FolderLine(const QString &folder, QWidget *parent)
    : QGroupBox(QStringLiteral("Download Location"), parent)
    , folder_label(new QLabel(save_to_text(folder)))
    , browse_btn(new GamingButton(QStringLiteral("Browse"), QStringLiteral("secondary")))
{
    setFont(segoe_ui(11, QFont::Medium));
    auto *layout = new QHBoxLayout(this);
    folder_label->setTextFormat(Qt::PlainText);
    folder_label->setWordWrap(true);
    folder_label->setStyleSheet(folder_sheet());
    // Read-only yet in the tab order, so that a screen reader reaches the
    // folder; Tab alone gives it the focus.
    folder_label->setFocusPolicy(Qt::TabFocus);
    folder_label->setAccessibleDescription(QStringLiteral("Download folder"));
    layout->addWidget(folder_label);
    browse_btn->setMaximumWidth(100);
    layout->addWidget(browse_btn);
}

QString FolderLine::choose_folder(const QString &from)
{
    const QString folder = QFileDialog::getExistingDirectory(
        window(), QStringLiteral("Select Download Folder"), from, QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty())
        folder_label->setText(save_to_text(folder));
    return folder;
}
