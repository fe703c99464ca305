/*
 * Handles tooltip events itself, turning the item's text into escaped rich text that reads as
 * typed, and leaves other help events to the base class.
 */
#include "ui/plain_tooltip_delegate.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

PlainToolTipDelegate::PlainToolTipDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{}

bool PlainToolTipDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view,
                                     const QStyleOptionViewItem &option, const QModelIndex &index)
{
    if (!event || !view || event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const QString text = index.data(Qt::ToolTipRole).toString();
    if (text.isEmpty()) {
        // Removes a tooltip still showing from another item.
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    const QRect item_rect = view->visualRect(index);
    // Escaping makes "<b>" appear as those three characters; the no-wrap mode keeps long lines
    // whole.
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap), view,
                       QRect(view->mapToGlobal(item_rect.topLeft()), item_rect.size()));
    return true;
}
