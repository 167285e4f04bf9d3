#include "TrackBar.h"

#include <QKeyEvent>

TTrackBar::TTrackBar(QWidget* Parent) : QSlider(Qt::Horizontal, Parent) {}

void TTrackBar::keyPressEvent(QKeyEvent* Event) {
    // A track bar counts rows from the top, so "up" is towards the smaller value; the slider
    // counts them from the bottom. The vertical keys are taken here, the others left to it.
    SliderAction Action = SliderNoAction;
    switch (Event->key()) {
    case Qt::Key_Up:
        Action = SliderSingleStepSub;
        break;
    case Qt::Key_Down:
        Action = SliderSingleStepAdd;
        break;
    case Qt::Key_PageUp:
        Action = SliderPageStepSub;
        break;
    case Qt::Key_PageDown:
        Action = SliderPageStepAdd;
        break;
    default:
        QSlider::keyPressEvent(Event);
        return;
    }
    triggerAction(Action);
    Event->accept();
}
