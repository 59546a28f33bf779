// The console updater never takes a device that is not the instrument's:
// devices waiting in their bootloader beside the instruments of a run, equal
// location texts, turns without locations, and stopping in every phase.
#include <algorithm>
#include <functional>

#include "ConsoleFixture.h"

namespace galyx::test {
namespace {

// Runs the console updater against simulated instruments and compares its report with what each
// device received and now holds. Tests queue instruments before Run, then read the JSON or text
// output together with the transcripts, flash and mode of the simulated devices. Where something
// must happen during a run, a hook on the simulated clock watches the instruments' state and
// presses Ctrl-C or plugs in another device. The two parameterized suites keep their scenarios in
// tables, while the watch tests step through a small state counter.
constexpr std::uint8_t kRestartCommand = 0xB0;
constexpr std::uint8_t kBootloaderErase = 4;
constexpr std::uint8_t kBootloaderReset = 8;

// Looks for a command in one mode's requests only: the command is byte 1 of a bootloader request
// and byte 0 of an application request. Lines under two bytes are skipped first, so both reads
// stay in range.
bool Received(sim::SimInstrument& i, bool bootloader, std::uint8_t command) {
    for (const auto& line : i.Transcript()) {
        if (line.bootloader != bootloader || line.bytes.size() < 2) continue;
        if ((bootloader ? line.bytes[1] : line.bytes[0]) == command) return true;
    }
    return false;
}

// What one instrument holds after the run.
enum class Holds {
    Bundle,         // every file and byte of the bundle, running its firmware
    Programmed,     // the bundle's firmware in its flash (it may not have come back)
    OldFirmware,    // never erased, never restarted by this run
    Untouched,      // not a single request from this run
};

// One instrument of a case: how it is plugged in, and what it must hold after the run.
struct Plugged {
    // The tables fill these fields by position, so their order matters. Plugged{} alone means an
    // instrument on 1.50 that must end up updated and verified.
    FirmwareVersion version = MakeFirmwareVersion(1, 50);
    bool waiting = false;  // plugged in waiting in its bootloader
    // Called after the test has set version, location and mode, so it can override any of them;
    // may be empty.
    std::function<void(sim::SimConfig&, sim::SimFaults&)> tweak;
    Holds holds = Holds::Bundle;
    const char* result = "updated";  // in the JSON; nullptr: not in it
    // Not looked at when result is nullptr, since there is then no JSON entry to compare.
    bool verified = true;
};

// One row of the table. The args leave out --json, which the test appends itself.
struct RightDeviceCase {
    const char* name;
    bool noLocations;
    std::vector<Plugged> instruments;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> errMentions;  // standard error names these
};

class RightDevice : public ConsoleUpdaterTest, public ::testing::WithParamInterface<RightDeviceCase> {};

// Queues the row's instruments, runs the updater once, then checks device and report side by side.
// It relies on instruments keeping the order of the row, and on the JSON listing the reported ones
// in that same order.
TEST_P(RightDevice, EachInstrumentHoldsWhatWasReported) {
    const RightDeviceCase& c = GetParam();
    if (c.noLocations) bus.ReportNoLocations();
    for (const Plugged& plugged : c.instruments) {
        sim::SimFaults faults;
        // The entry is already in toPlug when the location is built from its size, so the first
        // instrument gets "usb 1-1" and the second "usb 1-2".
        sim::SimConfig& config = toPlug.emplace_back(sim::SimConfig{}, faults).first;
        config.version = plugged.version;
        config.location = c.noLocations ? "" : "usb 1-" + std::to_string(toPlug.size());
        config.startInBootloader = plugged.waiting;
        // The tweak must change the faults stored in the queue; the local ones only served as
        // their starting value.
        if (plugged.tweak) plugged.tweak(config, toPlug.back().second);
    }
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    EXPECT_EQ(Run(args), c.exit) << err.str();
    const Json results = OutJson();
    // Counts JSON entries separately from n, because a device without a result takes no entry.
    // With a waiting device first and two updated ones after it, instruments 2 and 3 match entries
    // 0 and 1.
    std::size_t reported = 0;
    for (std::size_t n = 0; n < instruments.size(); ++n) {
        const Plugged& plugged = c.instruments[n];
        sim::SimInstrument& i = *instruments[n];
        SCOPED_TRACE("instrument " + std::to_string(n + 1));
        switch (plugged.holds) {
            case Holds::Bundle:
                EXPECT_EQ(Expected().FlashMismatch(i), "");
                EXPECT_EQ(i.CurrentMode(), Mode::Application);
                break;
            // The mode is left open here, as an instrument that never returns from its reset still
            // has the new flash.
            case Holds::Programmed:
                EXPECT_EQ(Expected().FlashMismatch(i), "");
                break;
            case Holds::OldFirmware:
                EXPECT_FALSE(i.EraseReceived());
                EXPECT_EQ(i.RunningVersion(), plugged.version);
                break;
            // Even a harmless query would leave a line in the transcript, so this shows the device
            // was never addressed.
            case Holds::Untouched:
                EXPECT_TRUE(i.Transcript().empty()) << i.Transcript().size() << " requests";
                break;
        }
        if (!plugged.result) continue;
        // Stops the test before an index past the end when the report is too short.
        ASSERT_LT(reported, results.size());
        const Json& r = results[reported++];
        EXPECT_EQ(r.at("result"), plugged.result) << r;
        EXPECT_EQ(r.at("verified"), plugged.verified) << r;
    }
    // Catches extra entries, such as one for a waiting device that should not have been reported.
    EXPECT_EQ(reported, results.size());
    for (const std::string& mention : c.errMentions) EXPECT_NE(err.str().find(mention), std::string::npos) << err.str();
    ExpectNoViolations();
}

auto NoBootloader = [](sim::SimConfig&, sim::SimFaults& f) { f.noBootloader = true; };
// The case using this expects the same outcome as with no bootloader at all: failed, old firmware
// kept, neighbour untouched.
auto LateBootloader = [](sim::SimConfig&, sim::SimFaults& f) { f.lateBootloaderMs = 30500; };
// Replaces the location the test derived from the queue position. Paired with SameLocation on the
// second instrument, whose "usb 1-2" becomes "usb 1-1", it gives two devices that cannot be told
// apart by location.
auto SameLocationNoReturn = [](sim::SimConfig& c, sim::SimFaults&) {
    c.location = "usb 1-1";
    c.returnAfterReset = false;
};
auto SameLocation = [](sim::SimConfig& c, sim::SimFaults&) { c.location = "usb 1-1"; };

// A waiting device that must be left alone has Holds::Untouched and a nullptr result, and standard
// error must still name it in most of these rows. The row names become test names, so they must be
// unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RightDevice,
    ::testing::Values(
        RightDeviceCase{"AWaitingBootloaderAtAnotherPortIsNeverTaken",
                        false,
                        {Plugged{MakeFirmwareVersion(1, 50), false, NoBootloader, Holds::OldFirmware, "failed", false},
                         Plugged{MakeFirmwareVersion(1, 50), true, {}, Holds::Untouched, nullptr, false}},
                        {"update"},
                        kCliFailed,
                        {"waits in its bootloader at usb 1-2", "recover --location \"usb 1-2\""}},
        RightDeviceCase{"AnOwnBootloaderTooLateLeavesTheOtherAlone",
                        false,
                        {Plugged{MakeFirmwareVersion(1, 50), false, LateBootloader, Holds::OldFirmware, "failed", false},
                         Plugged{MakeFirmwareVersion(1, 50), true, {}, Holds::Untouched, nullptr, false}},
                        {"update"},
                        kCliFailed,
                        {"waits in its bootloader at usb 1-2"}},
        RightDeviceCase{"TurnsWithoutLocationsNeverTakeAWaitingBootloader",
                        true,
                        {Plugged{MakeFirmwareVersion(1, 50), true, {}, Holds::Untouched, nullptr, false},
                         Plugged{}, Plugged{}},
                        {"update", "--all"},
                        kCliUpdated,
                        {"waits in its bootloader at sim:0"}},
        RightDeviceCase{"WithoutLocationsAWaitingBootloaderIsNotTheOneInstruments",
                        true,
                        {Plugged{MakeFirmwareVersion(1, 50), false, NoBootloader, Holds::OldFirmware, "failed", false},
                         Plugged{MakeFirmwareVersion(1, 50), true, {}, Holds::Untouched, nullptr, false}},
                        {"update"},
                        kCliFailed,
                        {"waits in its bootloader at sim:1"}},
        // Two instruments whose ports read the same: one never comes back,
        // and the other must not answer for it.
        RightDeviceCase{"EqualLocationTextsConfirmOnlyTheOneThatCameBack",
                        false,
                        {Plugged{MakeFirmwareVersion(1, 50), false, SameLocationNoReturn, Holds::Programmed, "updated", false},
                         Plugged{MakeFirmwareVersion(1, 50), false, SameLocation, Holds::Bundle, "updated", true}},
                        {"update", "--all"},
                        kCliUpdated,
                        {}}),
    [](const ::testing::TestParamInfo<RightDeviceCase>& info) { return std::string(info.param.name); });

// Three instruments wait in their bootloaders and a single Ctrl-C arrives while the first is under
// way. One is erased and finished, two are reported as not begun, and the run as a whole counts as
// failed.
TEST_F(ConsoleUpdaterTest, RecoverWithTurnsEndsAtCtrlCAndReportsTheQueuedOnesNotBegun) {
    bus.ReportNoLocations();
    for (int i = 0; i < 3; ++i) {
        sim::SimConfig& config = Add(MakeFirmwareVersion(1, 40));
        config.location = "";
        config.startInBootloader = true;
    }
    // The flag lives inside the closure, hence mutable. It takes the result of Press, so a press
    // that was not accepted is tried again at the next clock move.
    loopTime.onAdvance = [this, pressed = false](std::uint32_t now) mutable {
        if (!pressed && now > 2000) pressed = interrupts.Press();
    };
    EXPECT_EQ(Run({"recover", "--yes"}), kCliFailed);
    const std::string text = out.str();
    EXPECT_EQ(std::count_if(instruments.begin(), instruments.end(), [](const auto& i) { return i->EraseReceived(); }), 1)
        << "the one being programmed is finished; the others are never begun";
    std::size_t notBegun = 0;
    // Stepping one past each hit keeps the search from finding the same text again. Three
    // instruments less the one programmed leave two.
    for (std::size_t at = 0; (at = text.find("failed: not begun: stopped by the user", at)) != std::string::npos; ++at)
        ++notBegun;
    EXPECT_EQ(notBegun, 2u) << text;
    // The lock is free again: another run can start.
    EXPECT_EQ(Run({"recover", "--yes"}), kCliUpdated) << err.str();
}

// Ctrl-C once or twice in each phase, with the restarts taking turns: the run
// always ends; an instrument not yet restarted keeps its old firmware; after a
// second Ctrl-C no erase begins and no held instrument is restarted.
struct StopCase {
    const char* name;
    // Pressed the first time this holds for the first instrument.
    std::function<bool(sim::SimInstrument&)> when;
    // How many accepted presses the hook makes, 1 or 2; only the first waits for the condition
    // above.
    int presses;
};

class StopInEveryPhase : public ConsoleUpdaterTest, public ::testing::WithParamInterface<StopCase> {};

// Three instruments without locations are updated while the hook presses Ctrl-C at the chosen
// phase of the first. Checks by transcript tell which instruments had been restarted, and with two
// presses also what was sent after the last one.
TEST_P(StopInEveryPhase, TheRunEndsAndNothingStartsAfterTheSecondPress) {
    const StopCase& c = GetParam();
    bus.ReportNoLocations();
    for (int i = 0; i < 3; ++i) Add(MakeFirmwareVersion(1, 50)).location = "";
    int presses = 0;
    // Overwritten at each accepted press, so after a run with two presses it holds the tick of the
    // second.
    std::uint32_t lastPress = 0;
    loopTime.onAdvance = [&](std::uint32_t now) {
        // The clock may move before any instrument exists, and instruments[0] must not be read
        // then.
        if (presses >= c.presses || instruments.empty()) return;
        // Only the first press depends on the phase. The second comes at a later clock move, even
        // if the condition no longer holds, as with a mode that has changed since.
        if (presses == 0 && !c.when(*instruments[0])) return;
        if (interrupts.Press()) {
            ++presses;
            lastPress = now;
        }
    };
    EXPECT_EQ(Run({"update", "--all", "--json"}), kCliFailed) << err.str();
    // Also proves that the phase was reached; otherwise the hook would never have pressed and the
    // checks below would say nothing about it.
    EXPECT_EQ(presses, c.presses);
    const Json results = OutJson();
    // Instruments that were never begun must have an entry in the report too.
    EXPECT_EQ(results.size(), instruments.size());
    for (const auto& instrument : instruments) {
        const bool restarted = Received(*instrument, false, kRestartCommand);
        if (!restarted) {
            EXPECT_FALSE(instrument->EraseReceived());
            EXPECT_EQ(instrument->RunningVersion(), MakeFirmwareVersion(1, 50));
        }
        // After a single press, work already begun may go on to its erase, so the checks on later
        // requests apply only to two presses.
        if (c.presses < 2) continue;
        for (const auto& line : instrument->Transcript()) {
            // Requests at the very tick of the press are left out, since the tick alone cannot
            // tell which came first.
            if (line.tick <= lastPress) continue;
            const bool erase = line.bootloader && line.bytes.size() > 1 && line.bytes[1] == kBootloaderErase;
            const bool restart = !line.bootloader && !line.bytes.empty() && line.bytes[0] == kRestartCommand;
            EXPECT_FALSE(erase) << "an erase began after the second Ctrl-C";
            EXPECT_FALSE(restart) << "an instrument was restarted after the second Ctrl-C";
        }
    }
}

// Conditions on received requests stay true once met, so the press falls on the first clock move
// after the request. The one on CurrentMode holds only while the instrument is in its bootloader.
INSTANTIATE_TEST_SUITE_P(
    Phases, StopInEveryPhase,
    ::testing::Values(
        StopCase{"CopyingOnce", [](sim::SimInstrument& i) { return !i.Files().empty(); }, 1},
        StopCase{"CopyingTwice", [](sim::SimInstrument& i) { return !i.Files().empty(); }, 2},
        StopCase{"RestartingOnce", [](sim::SimInstrument& i) { return Received(i, false, kRestartCommand); }, 1},
        StopCase{"RestartingTwice", [](sim::SimInstrument& i) { return Received(i, false, kRestartCommand); }, 2},
        StopCase{"InItsBootloaderTwice",
                 [](sim::SimInstrument& i) { return i.CurrentMode() == Mode::Bootloader; }, 2},
        StopCase{"ProgrammingOnce", [](sim::SimInstrument& i) { return i.EraseReceived(); }, 1},
        StopCase{"ProgrammingTwice", [](sim::SimInstrument& i) { return i.EraseReceived(); }, 2},
        StopCase{"CheckingOnce", [](sim::SimInstrument& i) { return Received(i, true, kBootloaderReset); }, 1},
        StopCase{"CheckingTwice", [](sim::SimInstrument& i) { return Received(i, true, kBootloaderReset); }, 2}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Each command must refuse with the same exit code and pass on the reason given by the bus. That
// reason is set without a full stop; the expected sentence ends with one.
TEST_F(ConsoleUpdaterTest, WithoutUsbTheConsoleSaysWhyAndCannotStart) {
    bus.MakeUnusable("/dev/bus/usb does not exist");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"update"}, {"update", "--all"}, {"list"}, {"watch"}, {"recover", "--yes"}}) {
        EXPECT_EQ(Run(args), kCliCannotStart) << args[0];
        EXPECT_NE(err.str().find("USB cannot be used on this computer: /dev/bus/usb does not exist."),
                  std::string::npos)
            << err.str();
    }
}

}  // namespace
}  // namespace galyx::test

namespace galyx::test {
namespace {

// watch tells instruments apart by location, serial number and path.
class WatchIdentity : public ConsoleUpdaterTest {
protected:
    // Plugs an instrument in at once, so a clock hook can call it in the middle of a run. The
    // location is fixed to "usb 1-1" to make it share the port text of the first one, leaving the
    // serial number to tell them apart. It is appended to instruments, so the first call makes
    // instruments[1].
    std::shared_ptr<sim::SimInstrument> PlugNow(const std::string& serial) {
        sim::SimConfig config;
        config.version = MakeFirmwareVersion(1, 50);
        config.versionAfterReset = MakeFirmwareVersion(1, 62);
        config.location = "usb 1-1";
        config.serial = serial;
        instruments.push_back(std::make_shared<sim::SimInstrument>(clock, config));
        bus.Plug(instruments.back());
        return instruments.back();
    }
};

// The step counter goes from 0 to 1 at the swap and to 2 once the second instrument is done, so
// each action happens once although the hook runs at every clock move.
TEST_F(WatchIdentity, AnInstrumentSwappedInWithinOnePollIsUpdated) {
    Add(MakeFirmwareVersion(1, 50)).serial = "GLX00001";
    int step = 0;
    loopTime.onAdvance = [&](std::uint32_t) {
        // The new version alone is not enough: the clock must have been set as well before the
        // instrument is pulled out.
        if (step == 0 && instruments[0]->RunningVersion() == MakeFirmwareVersion(1, 62) &&
            instruments[0]->LastClock()) {
            // Out with the updated one and in with the next, at the same port, between two polls.
            instruments[0]->Unplug();
            // Unplugging and plugging in the same call leaves no clock move at which the port is
            // seen empty.
            PlugNow("GLX00002");
            step = 1;
        } else if (step == 1 && instruments[1]->RunningVersion() == MakeFirmwareVersion(1, 62) &&
                   instruments[1]->LastClock()) {
            step = 2;
            interrupts.Press();
        }
    };
    EXPECT_EQ(Run({"watch"}), kCliUpdated) << err.str();
    EXPECT_EQ(step, 2) << out.str();
    // Only the second is compared with the bundle here; the first has been unplugged, and the
    // summary line below accounts for it.
    EXPECT_EQ(Expected().Mismatch(*instruments[1], kMarker150), "");
    EXPECT_NE(err.str().find("2 updated, 0 failed, 0 up to date"), std::string::npos) << err.str();
}

// Here the first instrument stays plugged in, so it has to come back from its bootloader while the
// newcomer already shows the same port text. Both must end with the full bundle and a line of
// their own.
TEST_F(WatchIdentity, ANewcomerAtAPortInUseNeitherSpoilsTheCheckNorIsPassedOver) {
    Add(MakeFirmwareVersion(1, 50)).serial = "GLX00001";
    int step = 0;
    loopTime.onAdvance = [&](std::uint32_t) {
        // Waits for bootloader mode so that the newcomer appears in the middle of the first one's
        // update.
        if (step == 0 && instruments[0]->CurrentMode() == Mode::Bootloader) {
            // Two devices now read "usb 1-1": the one in its bootloader and a newcomer.
            PlugNow("GLX00002");
            step = 1;
        } else if (step == 1 && instruments[1]->RunningVersion() == MakeFirmwareVersion(1, 62) &&
                   instruments[1]->LastClock()) {
            step = 2;
            interrupts.Press();
        }
    };
    EXPECT_EQ(Run({"watch"}), kCliUpdated) << err.str();
    EXPECT_EQ(step, 2) << out.str();
    for (const auto& instrument : instruments) EXPECT_EQ(Expected().Mismatch(*instrument, kMarker150), "");
    const std::string text = out.str();
    // The port is the same in both lines, so only the serial number shows that each instrument got
    // its own result.
    EXPECT_NE(text.find("usb 1-1 (GLX00001): updated 1.50 -> 1.62, checked"), std::string::npos) << text;
    EXPECT_NE(text.find("usb 1-1 (GLX00002): updated 1.50 -> 1.62, checked"), std::string::npos) << text;
    EXPECT_EQ(text.find("instead of"), std::string::npos) << text;
}

}  // namespace
}  // namespace galyx::test
