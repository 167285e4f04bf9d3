#include "QtTimerHost.h"

#include <QTimer>

TQtTimerHost::~TQtTimerHost() {
    for (auto& [Timer, Q] : FTimers) {
        Forget(*Timer);
        delete Q;
    }
    FTicking = nullptr;
    DeleteRetired();
}

void TQtTimerHost::StartTimer(TTimer& Timer, std::uint32_t Interval) {
    DeleteRetired();
    QTimer*& Q = FTimers[&Timer];
    if (!Q) {
        Q = new QTimer;
        QObject::connect(Q, &QTimer::timeout, [this, Q, &Timer] {
            // The tick may stop the timer and free it; the QTimer then waits in FRetired and is
            // not touched again here.
            QTimer* Outer = FTicking;
            FTicking = Q;
            Timer.Tick();
            FTicking = Outer;
        });
    }
    Q->start(static_cast<int>(Interval));
}

void TQtTimerHost::StopTimer(TTimer& Timer) {
    const auto It = FTimers.find(&Timer);
    if (It == FTimers.end())
        return;
    QTimer* Q = It->second;
    FTimers.erase(It);
    Q->stop();
    Retire(Q);
}

// A QTimer must not be deleted inside its own timeout signal; one stopped from there is kept
// until the next call of the host, which comes from outside that signal or from another timer.
void TQtTimerHost::Retire(QTimer* Q) {
    QObject::disconnect(Q, nullptr, nullptr, nullptr);
    if (Q == FTicking)
        FRetired.push_back(Q);
    else
        delete Q;
}

void TQtTimerHost::DeleteRetired() {
    std::erase_if(FRetired, [this](QTimer* Q) {
        if (Q == FTicking)
            return false;
        delete Q;
        return true;
    });
}
