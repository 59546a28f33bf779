// Holding off shutdown and sleep on Linux: the inhibitor and the window
// against a private D-Bus bus, with a stand-in for logind written here that
// answers Inhibit as logind does (the write end of a pipe whose read end it
// keeps, so it sees the lock released when every copy of that end is closed),
// and without logind at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QKeyEvent>
#include <QProcess>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/qt/QtUpdaterWindow.h"
#include "app/qt/ShutdownInhibitor.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "qt/ProcessUntil.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/FileContents.h"
#include "support/TempFolder.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

using test::ProcessUntil;

using galyx::test::ReadText;

// A bus of the test's own: dbus-daemon with a session-type configuration,
// listening on a socket in `folder`. Its address is read from the daemon
// itself, so the bus is up once the constructor returns.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& folder) {
        const fs::path config = folder / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << (folder / "bus").string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\"/>\n"
               "    <allow receive_sender=\"*\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        daemon_.setProgram(QStringLiteral(GALYX_DBUS_DAEMON));
        daemon_.setArguments({QStringLiteral("--config-file=") + QString::fromStdString(config.string()),
                              QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                              QStringLiteral("--print-address=1")});
        daemon_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The daemon goes with the test, even with one that crashed.
        daemon_.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon_.start();
        if (!daemon_.waitForStarted()) return;
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(30000)) {
        }
        address_ = daemon_.readLine().trimmed().toStdString();
    }
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(10000)) {
            daemon_.kill();
            daemon_.waitForFinished();
        }
    }
    const std::string& Address() const { return address_; }

private:
    QProcess daemon_;
    std::string address_;
};

// org.freedesktop.login1's Manager with the one method the updater calls.
class StandInLogind final : public QDBusVirtualObject {
public:
    struct Call {
        QString what, who, why, mode;
        int keptEnd;  // the read end of the pipe whose write end was answered
    };

    ~StandInLogind() override {
        for (const Call& call : calls_) close(call.keptEnd);
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kLogindManager || message.member() != QStringLiteral("Inhibit"))
            return false;
        const QList<QVariant> args = message.arguments();
        if (args.size() != 4 || message.signature() != QStringLiteral("ssss")) {
            connection.send(
                message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Inhibit takes ssss")));
            return true;
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(
                {args[0].toString(), args[1].toString(), args[2].toString(), args[3].toString(), ends[0]});
        }
        // The answer carries a copy of the write end; the stand-in keeps none.
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(ends[1])));
        close(ends[1]);
        connection.send(reply);
        return true;
    }

    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.login1.Manager\"><method name=\"Inhibit\">"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
            "direction=\"in\"/>"
            "<arg type=\"s\" direction=\"in\"/><arg type=\"h\" direction=\"out\"/></method></interface>");
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    // Every copy of the write end answered to call `i` has been closed: the
    // lock is released (nothing is ever written, so a read sees either the
    // end of the pipe or nothing yet).
    bool Released(std::size_t i) const {
        const std::vector<Call> calls = Calls();
        if (i >= calls.size()) return false;
        char byte;
        return read(calls[i].keptEnd, &byte, 1) == 0;
    }

    // `fd` is a descriptor of the pipe answered to call `i`.
    bool IsPipeOf(std::size_t i, int fd) const {
        const std::vector<Call> calls = Calls();
        struct stat held = {}, kept = {};
        if (i >= calls.size() || fd < 0 || fstat(fd, &held) != 0 || fstat(calls[i].keptEnd, &kept) != 0)
            return false;
        return held.st_dev == kept.st_dev && held.st_ino == kept.st_ino;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Where the inhibitor is sent.
enum class Logind { StandIn, NoService, NoBus };

class ShutdownInhibitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (serving_) {
            QDBusConnection connection(kStandInConnection);
            connection.unregisterObject(kLogindPath);
            connection.unregisterService(kLogindService);
            QDBusConnection::disconnectFromBus(kStandInConnection);
        }
    }

    // The bus address for `where`; the stand-in serves on it for StandIn.
    std::string AddressFor(Logind where) {
        if (where == Logind::NoBus) return "unix:path=" + (folder_.path() / "no-bus-here").string();
        EXPECT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
        if (where == Logind::StandIn) Serve();
        return bus_.Address();
    }

    void Serve() {
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus_.Address()), kStandInConnection);
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        ASSERT_TRUE(connection.registerVirtualObject(kLogindPath, &standIn_));
        ASSERT_TRUE(connection.registerService(kLogindService));
        serving_ = true;
    }

    std::unique_ptr<ShutdownInhibitor> MakeInhibitor(Logind where) {
        return std::make_unique<ShutdownInhibitor>(
            "galyx-updater", texts::kShutdownBlockReason,
            [this](const std::string& line) { lines_.push_back(line); }, AddressFor(where));
    }

    bool Logged(const std::string& part) const {
        for (const std::string& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    static inline const QString kStandInConnection = QStringLiteral("stand-in-logind");
    test::TempFolder folder_{"galyx-inhibit-"};
    PrivateBus bus_{folder_.path()};
    StandInLogind standIn_;
    bool serving_ = false;
    std::vector<std::string> lines_;
};

TEST_F(ShutdownInhibitorTest, AnUpdateHoldsOneBlockLockUntilItEnds) {
    auto inhibitor = MakeInhibitor(Logind::StandIn);
    EXPECT_EQ(inhibitor->Descriptor(), -1);
    inhibitor->SetBusy(true);
    ASSERT_TRUE(ProcessUntil([&] { return inhibitor->Descriptor() >= 0; }));

    const std::vector<StandInLogind::Call> calls = standIn_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, QStringLiteral("shutdown:sleep"));
    EXPECT_EQ(calls[0].who, QStringLiteral("galyx-updater"));
    EXPECT_EQ(calls[0].why, QString::fromUtf8(texts::kShutdownBlockReason));
    EXPECT_EQ(calls[0].mode, QStringLiteral("block"));
    // What is held is the lock logind handed out, and it is still open.
    EXPECT_TRUE(standIn_.IsPipeOf(0, inhibitor->Descriptor()));
    EXPECT_FALSE(standIn_.Released(0));
    EXPECT_TRUE(Logged("shutdown and sleep are held off")) << (lines_.empty() ? "" : lines_.back());

    // Busy again (another state of the same update) asks for nothing more.
    inhibitor->SetBusy(true);
    inhibitor->SetBusy(false);
    EXPECT_EQ(inhibitor->Descriptor(), -1);
    ASSERT_TRUE(ProcessUntil([&] { return standIn_.Released(0); }));
    EXPECT_EQ(standIn_.Calls().size(), 1u);
}

// An update can end (a probe that finds nothing) before logind has answered:
// the answer's lock must not be kept, and only the newest request's counts.
TEST_F(ShutdownInhibitorTest, AnAnswerThatComesAfterTheUpdateEndedIsReleased) {
    struct Case {
        const char* name;
        std::vector<bool> changes;  // SetBusy calls, all before the first answer
        std::size_t calls;          // Inhibit calls logind sees
    };
    const Case cases[] = {
        {"ended at once", {true, false}, 1},
        {"ended and begun again", {true, false, true}, 2},
    };
    auto inhibitor = MakeInhibitor(Logind::StandIn);
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool busy : c.changes) inhibitor->SetBusy(busy);
        const bool endsBusy = c.changes.back();
        ASSERT_TRUE(ProcessUntil([&] {
            return standIn_.Calls().size() == seen + c.calls && (!endsBusy || inhibitor->Descriptor() >= 0);
        }));
        // Every lock but the one of a running update is given back.
        for (std::size_t i = seen; i < seen + c.calls - (endsBusy ? 1 : 0); ++i)
            ASSERT_TRUE(ProcessUntil([&] { return standIn_.Released(i); })) << i;
        if (endsBusy) {
            EXPECT_TRUE(standIn_.IsPipeOf(seen + c.calls - 1, inhibitor->Descriptor()));
            EXPECT_FALSE(standIn_.Released(seen + c.calls - 1));
            inhibitor->SetBusy(false);
            ASSERT_TRUE(ProcessUntil([&] { return standIn_.Released(seen + c.calls - 1); }));
        } else {
            EXPECT_EQ(inhibitor->Descriptor(), -1);
        }
        seen += c.calls;
    }
}

class NoLogindTest : public ShutdownInhibitorTest, public ::testing::WithParamInterface<Logind> {};

TEST_P(NoLogindTest, RunsWithoutALockAndTheLogSaysSo) {
    auto inhibitor = MakeInhibitor(GetParam());
    // Each update tries again: logind may have come since.
    for (int update = 1; update <= 2; ++update) {
        inhibitor->SetBusy(true);
        ASSERT_TRUE(ProcessUntil([&] { return lines_.size() == static_cast<std::size_t>(update); }));
        EXPECT_EQ(inhibitor->Descriptor(), -1);
        EXPECT_NE(lines_.back().find("no shutdown inhibitor: "), std::string::npos) << lines_.back();
        EXPECT_NE(lines_.back().find("the update runs without one"), std::string::npos) << lines_.back();
        const char* why =
            GetParam() == Logind::NoBus ? "the system bus cannot be reached" : "logind did not grant one";
        EXPECT_NE(lines_.back().find(why), std::string::npos) << lines_.back();
        inhibitor->SetBusy(false);
    }
}

INSTANTIATE_TEST_SUITE_P(Buses, NoLogindTest, ::testing::Values(Logind::NoService, Logind::NoBus),
                         [](const ::testing::TestParamInfo<Logind>& info) {
                             return info.param == Logind::NoBus ? std::string("NoBus")
                                                                : std::string("NoService");
                         });

// The whole window: an update against the simulated instrument, with logind,
// without its service and without a bus.
class WindowInhibitTest : public ShutdownInhibitorTest, public ::testing::WithParamInterface<Logind> {};

const std::vector<std::uint8_t>& SampleBundle() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(GALYX_SAMPLE_BUNDLE_PATH, std::ios::binary);
        return std::vector<std::uint8_t>{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    }();
    return bytes;
}

TEST_P(WindowInhibitTest, AWholeUpdateIsHeldOffFromShutdownOrGoesOnWithoutLogind) {
    ASSERT_FALSE(SampleBundle().empty()) << GALYX_SAMPLE_BUNDLE_PATH;
    constexpr double kScale = 50;
    sim::RealSimClock clock(kScale);
    sim::SimBus bus(clock);
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
    bus.Plug(instrument);

    const fs::path logFile = folder_.path() / "run.log";
    RunLog log(logFile);
    UpdaterPlatform platform;
    platform.ticks = &clock;
    platform.bus = &bus;
    platform.archive = SampleBundle();
    platform.appDataFolder = folder_.path() / "appdata";
    platform.log = &log;
    fs::create_directories(platform.appDataFolder);
    QtUpdaterWindow w(platform, kScale);
    w.SetInhibitorBus(AddressFor(GetParam()));
    std::vector<std::string> boxes;
    w.messageBoxHook = [&](const std::string& text, unsigned, const std::string&) { boxes.push_back(text); };
    ASSERT_TRUE(w.Initialize());
    w.show();

    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w.focusWidget(), &enter);
    bool heldWhileBusy = false;
    ASSERT_TRUE(ProcessUntil([&] {
        if (w.Dialog().updateState != Idle && w.Inhibitor().Descriptor() >= 0) heldWhileBusy = true;
        return !boxes.empty();
    }));
    EXPECT_EQ(boxes, std::vector<std::string>{texts::kSuccess});
    EXPECT_TRUE(instrument->ResetReceived());
    EXPECT_EQ(w.Inhibitor().Descriptor(), -1);

    const std::string logged = ReadText(logFile);
    if (GetParam() == Logind::StandIn) {
        EXPECT_TRUE(heldWhileBusy);
        // One lock for the whole update, from the probe to the final box.
        const std::vector<StandInLogind::Call> calls = standIn_.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, QStringLiteral("shutdown:sleep"));
        EXPECT_EQ(calls[0].who, QString::fromStdString(platform.programName));
        EXPECT_EQ(calls[0].why, QString::fromUtf8(texts::kShutdownBlockReason));
        EXPECT_EQ(calls[0].mode, QStringLiteral("block"));
        ASSERT_TRUE(ProcessUntil([&] { return standIn_.Released(0); }));
        EXPECT_NE(logged.find("shutdown and sleep are held off until the update ends"), std::string::npos)
            << logged;
    } else {
        EXPECT_FALSE(heldWhileBusy);
        EXPECT_NE(logged.find("no shutdown inhibitor: "), std::string::npos) << logged;
        EXPECT_NE(logged.find("the update runs without one"), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find("updated: the instrument answers with firmware"), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(Buses, WindowInhibitTest,
                         ::testing::Values(Logind::StandIn, Logind::NoService, Logind::NoBus),
                         [](const ::testing::TestParamInfo<Logind>& info) {
                             switch (info.param) {
                                 case Logind::StandIn:
                                     return std::string("StandIn");
                                 case Logind::NoService:
                                     return std::string("NoService");
                                 case Logind::NoBus:
                                     break;
                             }
                             return std::string("NoBus");
                         });

}  // namespace
}  // namespace galyx

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
