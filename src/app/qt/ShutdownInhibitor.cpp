#include "app/qt/ShutdownInhibitor.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <atomic>
#include <utility>

namespace galyx {

namespace {

const char* const kLogindService = "org.freedesktop.login1";
const char* const kLogindPath = "/org/freedesktop/login1";
const char* const kLogindManager = "org.freedesktop.login1.Manager";
// What the lock holds off, and how: "block" refuses shutdown and sleep
// outright while it is held, where "delay" would only put them off briefly.
const char* const kWhat = "shutdown:sleep";
const char* const kMode = "block";

QString NextConnectionName() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("galyx-shutdown-inhibitor-%1").arg(++counter);
}

std::string Describe(const QDBusError& error) {
    std::string text = error.name().toStdString();
    const std::string message = error.message().toStdString();
    if (!message.empty()) text += (text.empty() ? "" : ": ") + message;
    return text.empty() ? std::string("no reason given") : text;
}

}  // namespace

ShutdownInhibitor::ShutdownInhibitor(std::string who, std::string why, LogFn log, std::string busAddress)
    : who_(QString::fromStdString(who)),
      why_(QString::fromStdString(why)),
      log_(std::move(log)),
      busAddress_(QString::fromStdString(busAddress)),
      connectionName_(NextConnectionName()) {}

ShutdownInhibitor::~ShutdownInhibitor() {
    lock_ = QDBusUnixFileDescriptor();
    // Pending answers go with their watchers, which are this object's children.
    // A window that never updated never touched the bus, and leaves it so.
    if (triedBus_) QDBusConnection::disconnectFromBus(connectionName_);
}

int ShutdownInhibitor::Descriptor() const { return lock_.isValid() ? lock_.fileDescriptor() : -1; }

bool ShutdownInhibitor::Connect(std::string& failure) {
    triedBus_ = true;
    if (QDBusConnection(connectionName_).isConnected()) return true;
    // A connection that failed, or that the bus has since dropped, is begun anew.
    QDBusConnection::disconnectFromBus(connectionName_);
    const QDBusConnection connection =
        busAddress_.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName_)
                              : QDBusConnection::connectToBus(busAddress_, connectionName_);
    if (connection.isConnected()) return true;
    failure = "the system bus cannot be reached (" + Describe(connection.lastError()) + ")";
    return false;
}

void ShutdownInhibitor::RunWithout(const std::string& why) {
    if (log_) log_("no shutdown inhibitor: " + why + "; the update runs without one");
}

void ShutdownInhibitor::SetBusy(bool busy) {
    if (busy == busy_) return;
    busy_ = busy;
    ++request_;
    if (!busy) {
        lock_ = QDBusUnixFileDescriptor();  // closing the last copy releases the lock
        return;
    }

    std::string failure;
    if (!Connect(failure)) {
        RunWithout(failure);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kLogindService), QString::fromLatin1(kLogindPath),
                                       QString::fromLatin1(kLogindManager), QStringLiteral("Inhibit"));
    call << QString::fromLatin1(kWhat) << who_ << why_ << QString::fromLatin1(kMode);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(connectionName_).asyncCall(call), this);
    const unsigned request = request_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                // The update this was asked for has ended: the descriptor closes with the answer.
                if (request != request_ || !busy_) return;
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                if (reply.isError()) {
                    RunWithout("logind did not grant one (" + Describe(reply.error()) + ")");
                    return;
                }
                const QDBusUnixFileDescriptor lock = reply.value();
                if (!lock.isValid()) {
                    RunWithout("logind's answer carried no descriptor");
                    return;
                }
                lock_ = lock;
                if (log_)
                    log_("shutdown and sleep are held off until the update ends (logind inhibitor lock)");
            });
}

}  // namespace galyx
