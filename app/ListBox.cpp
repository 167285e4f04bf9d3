#include "ListBox.h"

TListBox::TListBox(QWidget* Parent) : QListWidget(Parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
}

QItemSelectionModel::SelectionFlags TListBox::selectionCommand(const QModelIndex& Index,
                                                               const QEvent* Event) const {
    // Every way the view would take the selection away goes through here: a command on no entry
    // (the space below the last one) clears, and a Ctrl-modified one on the selected entry
    // deselects or toggles it. Those become no change; everything else selects as the view says.
    if (!Index.isValid())
        return QItemSelectionModel::NoUpdate;
    const QItemSelectionModel::SelectionFlags Command = QListWidget::selectionCommand(Index, Event);
    if (Command & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle))
        return selectionModel()->isSelected(Index) ? QItemSelectionModel::NoUpdate
                                                   : QItemSelectionModel::ClearAndSelect;
    return Command;
}
