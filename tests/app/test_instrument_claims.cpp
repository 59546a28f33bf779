// Which device is an instrument's across its restart and its reset: the rule
// table, without a bus, and the two-instrument cases of a console run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/InstrumentClaims.h"

namespace galyx::test {
namespace {

using Devices = std::vector<FoundDevice>;

// An omitted serial is empty text, which the tables use for a device that reports none; an empty
// location likewise stands for an unknown port.
FoundDevice Dev(std::string path, std::string location, std::string serial = {}) {
    return {std::move(path), std::move(location), std::move(serial)};
}

// One row of the bootloader table. The instrument is not repeated in otherApp, because the test
// adds it to the application-mode list itself.
struct BootloaderCase {
    const char* name;
    FoundDevice instrument;    // application mode, at its restart
    Devices otherApp;          // other application-mode devices present at the restart
    Devices waitingBefore;     // bootloaders present at the restart
    Devices present;           // bootloaders present when it looks
    std::optional<std::string> taken;  // the path it takes, or none
};

class BootloaderRule : public ::testing::TestWithParam<BootloaderCase> {};

// Runs each row against fresh claims, in the order a restart takes: enrol, record what was present
// at the restart, then look once at the bootloaders in `present`.
TEST_P(BootloaderRule, TakesOnlyTheInstrumentsOwnBootloader) {
    const BootloaderCase& c = GetParam();
    InstrumentClaims claims;
    const int id = claims.Enrol();
    // The list handed over holds every application-mode device including the instrument, so a row
    // can show whether its location is shared with another one.
    Devices app = c.otherApp;
    app.push_back(c.instrument);
    claims.ExpectBootloader(id, c.instrument, app, c.waitingBefore);
    std::vector<std::string> log;
    const auto taken = claims.ClaimBootloader(id, c.present, [&](const std::string& l) { log.push_back(l); });
    if (c.taken) {
        // An assertion rather than an expectation, since the next line reads through the optional.
        ASSERT_TRUE(taken.has_value());
        EXPECT_EQ(taken->path, *c.taken);
    } else {
        // The streamed path is evaluated only when the expectation fails, which is when there is a
        // device to name.
        EXPECT_FALSE(taken.has_value()) << taken->path;
        EXPECT_FALSE(log.empty()) << "a refusal says why";
    }
}

// The rows vary three clues: port, serial and whether the bootloader is new since the restart. In
// SharedLocationDoesNotDecide, x and a both report "usb 1-1", so the port proves nothing and two
// new bootloaders, b1 and b2, leave none taken; with b1 alone, the next row takes it. A differing
// serial rules a device out even at the right port (S1 against S2), while a missing serial leaves
// the port to decide. Each name becomes part of a test name, so it must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderRule,
    ::testing::Values(
        BootloaderCase{"AtItsOwnPort", Dev("a", "usb 1-1"), {}, {}, {Dev("b", "usb 1-1")}, "b"},
        BootloaderCase{"AtItsOwnPortBesideOthers",
                       Dev("a", "usb 1-2"),
                       {Dev("x", "usb 1-1")},
                       {},
                       {Dev("b1", "usb 1-1"), Dev("b2", "usb 1-2")},
                       "b2"},
        BootloaderCase{"AtAnotherKnownPortNever", Dev("a", "usb 1-1"), {}, {}, {Dev("b", "usb 1-2")}, std::nullopt},
        BootloaderCase{"WaitingBeforeTheRestartNever",
                       Dev("a", "usb 1-1"),
                       {},
                       {Dev("w", "usb 1-2")},
                       {Dev("w", "usb 1-2")},
                       std::nullopt},
        BootloaderCase{"WaitingBeforeWithoutLocationsNever", Dev("a", ""), {}, {Dev("w", "")}, {Dev("w", "")},
                       std::nullopt},
        BootloaderCase{"NewWithoutLocations", Dev("a", ""), {}, {Dev("w", "")}, {Dev("w", ""), Dev("b", "")}, "b"},
        BootloaderCase{"TwoNewWithoutLocationsNeither", Dev("a", ""), {}, {}, {Dev("b1", ""), Dev("b2", "")},
                       std::nullopt},
        BootloaderCase{"UnknownLocationCountsAsNew", Dev("a", "usb 1-1"), {}, {}, {Dev("b", "")}, "b"},
        BootloaderCase{"SharedLocationDoesNotDecide",
                       Dev("a", "usb 1-1"),
                       {Dev("x", "usb 1-1")},
                       {},
                       {Dev("b1", "usb 1-1"), Dev("b2", "usb 1-1")},
                       std::nullopt},
        BootloaderCase{"SharedLocationOneNewIsTaken",
                       Dev("a", "usb 1-1"),
                       {Dev("x", "usb 1-1")},
                       {},
                       {Dev("b1", "usb 1-1")},
                       "b1"},
        BootloaderCase{"OtherSerialAtItsPortNever", Dev("a", "usb 1-1", "S1"), {}, {}, {Dev("b", "usb 1-1", "S2")},
                       std::nullopt},
        BootloaderCase{"SameSerialTellsTwoNewApart",
                       Dev("a", "", "S1"),
                       {},
                       {},
                       {Dev("b1", "", "S2"), Dev("b2", "", "S1")},
                       "b2"},
        BootloaderCase{"BootloaderWithoutSerialByItsPort", Dev("a", "usb 1-1", "S1"), {}, {}, {Dev("b", "usb 1-1")},
                       "b"}),
    [](const ::testing::TestParamInfo<BootloaderCase>& info) { return std::string(info.param.name); });

TEST(InstrumentClaims, ADeviceWaitingAtTheRunsStartIsNoInstrumentsEvenAfterTheRestart) {
    InstrumentClaims claims;
    // Recorded before any instrument enrols, so "w" counts as old for the whole run. The restart's
    // own list of waiting bootloaders is empty below, which leaves this record as the one reason
    // to refuse "w".
    claims.RecordPresent({Dev("w", "")});
    const int id = claims.Enrol();
    // It left the list at the restart's moment (a listing hiccup) but is still the old device.
    claims.ExpectBootloader(id, Dev("a", ""), {Dev("a", "")}, {});
    EXPECT_FALSE(claims.ClaimBootloader(id, {Dev("w", "")}, {}).has_value());
}

// Newness is followed from look to look, not fixed at the restart. The same path is refused, then
// absent, then taken, and with no location or serial given, nothing but its absence can account
// for the change.
TEST(InstrumentClaims, APathSeenToLeaveIsNewWhenItComesBack) {
    // hidraw numbers are reused: once the waiting device has gone, the next one under its path is new.
    InstrumentClaims claims;
    const int id = claims.Enrol();
    claims.ExpectBootloader(id, Dev("a", ""), {Dev("a", "")}, {Dev("/dev/hidraw0", "")});
    EXPECT_FALSE(claims.ClaimBootloader(id, {Dev("/dev/hidraw0", "")}, {}).has_value());
    // This look must happen: it is how the claims learn that the path has gone. Without it the
    // third look would be no different from the first.
    EXPECT_FALSE(claims.ClaimBootloader(id, {}, {}).has_value());
    const auto taken = claims.ClaimBootloader(id, {Dev("/dev/hidraw0", "")}, {});
    ASSERT_TRUE(taken.has_value());
}

// One new bootloader without a location or serial fits both waiting instruments, so neither may
// take it, whichever asks first.
TEST(InstrumentClaims, ANewBootloaderTwoWaitingInstrumentsCouldOwnIsNobodys) {
    InstrumentClaims claims;
    const int first = claims.Enrol(), second = claims.Enrol();
    const Devices app{Dev("a1", ""), Dev("a2", "")};
    claims.ExpectBootloader(first, app[0], app, {});
    claims.ExpectBootloader(second, app[1], app, {});
    std::vector<std::string> log;
    EXPECT_FALSE(claims.ClaimBootloader(first, {Dev("b", "")}, [&](const std::string& l) { log.push_back(l); }));
    EXPECT_FALSE(claims.ClaimBootloader(second, {Dev("b", "")}, {}));
    // The second claim passes no callback, so the single line comes from the first one's refusal.
    // The assertion also guards the read of log[0].
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("another instrument"), std::string::npos) << log[0];
    // Once the other has its own, the new one is no longer in doubt.
    claims.Withdraw(second);
    // The same device is offered again and now accepted: a refusal for doubt must not mark a
    // bootloader as old or use it up.
    EXPECT_TRUE(claims.ClaimBootloader(first, {Dev("b", "")}, {}));
}

// Opening a bootloader settles whose it is, both for other instruments' claims and for the list of
// unowned devices.
TEST(InstrumentClaims, AnOpenedBootloaderIsNoOneElsesAndNotUnowned) {
    InstrumentClaims claims;
    const int first = claims.Enrol(), second = claims.Enrol();
    claims.ExpectBootloader(first, Dev("a1", "usb 1-1"), {Dev("a1", "usb 1-1")}, {});
    // "b1" has no location, and the second instrument's restart list below does not name it as
    // waiting, so it would otherwise pass as new there, as in the UnknownLocationCountsAsNew row.
    // Its being opened by the first is what rules it out.
    claims.Opened(first, Dev("b1", ""));
    claims.ExpectBootloader(second, Dev("a2", "usb 1-2"), {Dev("a2", "usb 1-2")}, {});
    EXPECT_FALSE(claims.ClaimBootloader(second, {Dev("b1", "")}, {}).has_value());
    const Devices unowned = claims.Unowned({Dev("b1", ""), Dev("w", "usb 1-3")});
    ASSERT_EQ(unowned.size(), 1u);
    EXPECT_EQ(unowned[0].path, "w");
}

// One row of the return table. `path` is compared for a Found verdict and stays empty in the other
// rows.
struct ReturnCase {
    const char* name;
    FoundDevice bootloader;  // what was programmed
    Devices before;          // application-mode devices present after the reset
    Devices present;         // application-mode devices when it looks
    InstrumentClaims::Return verdict;
    std::string path;  // Found: which
};

class ReturnRule : public ::testing::TestWithParam<ReturnCase> {};

// Starts from a bootloader adopted directly, without a restart or a claim before it, then records
// the application-mode devices in `before` and looks once at `present`.
TEST_P(ReturnRule, CountsOnlyTheInstrumentThatCameBack) {
    const ReturnCase& c = GetParam();
    InstrumentClaims claims;
    const int id = claims.Enrol();
    claims.Adopt(id, c.bootloader, c.before, {c.bootloader});
    claims.ExpectReturn(id, c.before, {});
    FoundDevice found;
    EXPECT_EQ(claims.ClaimReturned(id, c.present, found, {}), c.verdict);
    // `found` is read for a Found verdict alone; the other verdicts make no promise here about
    // what it holds.
    if (c.verdict == InstrumentClaims::Return::Found) {
        EXPECT_EQ(found.path, c.path);
    }
}

using R = InstrumentClaims::Return;
// NotYet means no device present fits, Ambiguous that more than one could. In EqualLocationTexts
// both devices report "usb 1-1", but x was there before, so a is the one that came back; with
// nothing there before, a1 and a2 fit equally and the verdict is Ambiguous. SerialMustComeBack has
// the right port but S2 instead of S1, so the wait goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReturnRule,
    ::testing::Values(
        ReturnCase{"AtItsPort", Dev("b", "usb 1-1"), {Dev("x", "usb 1-2")}, {Dev("x", "usb 1-2"), Dev("a", "usb 1-1")},
                   R::Found, "a"},
        ReturnCase{"AnotherPortIsNotIt", Dev("b", "usb 1-1"), {}, {Dev("a", "usb 1-2")}, R::NotYet, ""},
        ReturnCase{"NewWithoutLocations", Dev("b", ""), {Dev("x", "")}, {Dev("x", ""), Dev("a", "")}, R::Found, "a"},
        ReturnCase{"TwoNewWithoutLocations", Dev("b", ""), {}, {Dev("a1", ""), Dev("a2", "")}, R::Ambiguous, ""},
        // Two devices that report the same location text: one cannot answer for both.
        ReturnCase{"EqualLocationTexts", Dev("b", "usb 1-1"), {Dev("x", "usb 1-1")},
                   {Dev("x", "usb 1-1"), Dev("a", "usb 1-1")}, R::Found, "a"},
        ReturnCase{"EqualLocationTextsBothNew", Dev("b", "usb 1-1"), {}, {Dev("a1", "usb 1-1"), Dev("a2", "usb 1-1")},
                   R::Ambiguous, ""},
        ReturnCase{"SerialMustComeBack", Dev("b", "usb 1-1", "S1"), {}, {Dev("a", "usb 1-1", "S2")}, R::NotYet, ""},
        ReturnCase{"SerialTellsTwoNewApart", Dev("b", "", "S1"), {}, {Dev("a1", "", "S2"), Dev("a2", "", "S1")},
                   R::Found, "a2"}),
    [](const ::testing::TestParamInfo<ReturnCase>& info) { return std::string(info.param.name); });

// Here the doubt comes from the number of instruments waiting, not of devices: a single new device
// is Found when one instrument waits (the NewWithoutLocations row) but Ambiguous when two do.
TEST(InstrumentClaims, TwoInstrumentsAwaitingTheirReturnWithoutLocationsConfirmNeither) {
    InstrumentClaims claims;
    const int first = claims.Enrol(), second = claims.Enrol();
    claims.Adopt(first, Dev("b1", ""), {}, {Dev("b1", ""), Dev("b2", "")});
    claims.Adopt(second, Dev("b2", ""), {}, {Dev("b1", ""), Dev("b2", "")});
    // Both must be awaiting their return before the first one looks, since the second's wait is
    // what puts "a" in doubt.
    claims.ExpectReturn(first, {}, {});
    claims.ExpectReturn(second, {}, {});
    FoundDevice found;
    EXPECT_EQ(claims.ClaimReturned(first, {Dev("a", "")}, found, {}), R::Ambiguous);
}

}  // namespace
}  // namespace galyx::test
