#pragma once
// Runs the GUI event loop until `done` holds; the limit only stops a hung test.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace galyx::test {

template <typename Pred>
bool ProcessUntil(Pred done, int limitMs = 60000) {
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

}  // namespace galyx::test
