#pragma once
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

namespace galyx {

// Holds off shutdown and sleep while an update runs: a logind inhibitor lock
// in "block" mode, asked for over the system bus and held as the descriptor
// logind answers with; closing the descriptor releases the lock. Without
// logind (no system bus, or the call fails) the update runs without one and
// the log says so. GUI thread only; the answer arrives through the event loop,
// so the window never waits on the bus.
class ShutdownInhibitor final : public QObject {
public:
    using LogFn = std::function<void(const std::string& line)>;

    // `who` and `why` are what logind shows of the lock. `busAddress` empty:
    // the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
    ShutdownInhibitor(std::string who, std::string why, LogFn log, std::string busAddress = {});
    ~ShutdownInhibitor() override;
    ShutdownInhibitor(const ShutdownInhibitor&) = delete;
    ShutdownInhibitor& operator=(const ShutdownInhibitor&) = delete;

    // Busy: asks for the lock. Not busy: releases it, and an answer still on
    // its way is dropped (its descriptor closed) when it comes.
    void SetBusy(bool busy);

    // The lock's descriptor while it is held; -1 otherwise.
    int Descriptor() const;

private:
    bool Connect(std::string& failure);
    void RunWithout(const std::string& why);

    QString who_;
    QString why_;
    LogFn log_;
    QString busAddress_;
    QString connectionName_;
    bool triedBus_ = false;  // a connection to the bus was asked for
    bool busy_ = false;
    unsigned request_ = 0;  // counts the requests; only the newest one's answer is kept
    QDBusUnixFileDescriptor lock_;
};

}  // namespace galyx
