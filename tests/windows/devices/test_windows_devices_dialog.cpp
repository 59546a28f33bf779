// The unmodified galyx-updater.exe, its native dialog, against an emulated
// instrument: a whole update through SetupAPI discovery, the endpoint pipe
// and the HID bootloader, compared byte for byte with the embedded bundle;
// the recovery of an instrument waiting in its bootloader; and a failure
// whose box names the step.
#include <gtest/gtest.h>

#include <set>

#include "common/Texts.h"
#include "support/BundleOnInstrument.h"
#include "usb/windows/WideText.h"
#include "windows/devices/DevicesFixture.h"
#include "windows/devices/ProgramRun.h"

namespace galyx::devices {
namespace {

using Mode = sim::SimInstrument::Mode;
using test::FindMessageBox;
using test::TextOf;

// Far above any step's own time (the push of the sample bundle takes tens of
// seconds through the drivers): only a guard against a hang.
constexpr DWORD kLimitMs = 180000;
constexpr const wchar_t* kTitle = L"VARNEX gaLyx Firmware Updater - Version 1.62";

template <typename Pred>
bool WaitFor(Pred pred) {
    return test::WaitFor(pred, kLimitMs, 20);
}

const test::BundleOnInstrument& Bundle() {
    static const test::BundleOnInstrument bundle(GALYX_EMBEDDED_BUNDLE_PATH);
    return bundle;
}

class DialogOnDevices : public DevicesTest {
protected:
    void TearDown() override {
        program_.End();
        DevicesTest::TearDown();
    }

    void StartDialog() {
        ASSERT_TRUE(program_.Start(Utf8ToWide(GALYX_UPDATER_EXE), L"", false));
        ASSERT_TRUE(WaitFor([&] { return (dialog_ = FindWindowW(L"#32770", kTitle)) != nullptr; }));
        ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(dialog_) != FALSE; }));
    }

    HWND Control(int id) const { return GetDlgItem(dialog_, id); }

    // Follows the status line until a message box shows; its text.
    std::wstring FollowToBox() {
        HWND box = nullptr;
        EXPECT_TRUE(WaitFor([&] {
            HWND status = Control(1001);
            if (IsWindowVisible(status)) statusSeen_.insert(TextOf(status));
            return (box = FindMessageBox(program_.Id())) != nullptr;
        }));
        box_ = box;
        return box ? TextOf(GetDlgItem(box, 0xFFFF)) : L"";
    }

    void Answer(int button) {
        PostMessageW(box_, WM_COMMAND, static_cast<WPARAM>(button), 0);
        EXPECT_TRUE(WaitFor([&] { return !::IsWindow(box_); }));
    }

    // Back in Idle, closes the dialog and returns the exit code.
    DWORD CloseWhenIdle() {
        EXPECT_TRUE(
            WaitFor([&] { return IsWindowVisible(Control(1003)) && IsWindowEnabled(Control(1003)); }));
        PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
        return program_.Wait(kLimitMs);
    }

    ProgramRun program_;
    HWND dialog_ = nullptr;
    HWND box_ = nullptr;
    std::set<std::wstring> statusSeen_;
};

TEST_F(DialogOnDevices, AWholeUpdateLeavesTheInstrumentHoldingTheBundleByteForByte) {
    ASSERT_TRUE(Bundle().Usable());
    sim::SimConfig config = QuickInstrument();
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    EmulatedInstrument& device = Plug(config, {}, 3, L"GX0003");
    StartDialog();

    PostMessageW(Control(1003), BM_CLICK, 0, 0);
    EXPECT_EQ(FollowToBox(), Utf8ToWide(texts::kSuccess));
    for (const char* status : {texts::kStatusUpdating, texts::kStatusRestarting, texts::kStatusFinalizing})
        EXPECT_TRUE(statusSeen_.count(Utf8ToWide(status))) << status;
    Answer(IDOK);
    EXPECT_EQ(CloseWhenIdle(), 0u);

    sim::SimInstrument& instrument = device.Instrument();
    // FWV.txt holds the version the instrument had: minor 50, major 1.
    EXPECT_EQ(Bundle().Mismatch(instrument, std::vector<std::uint8_t>{0x32, 0x01}), "");
    EXPECT_EQ(instrument.RunningVersion(), MakeFirmwareVersion(1, 62));
    EXPECT_TRUE(instrument.LastClock().has_value()) << "the clock is set once it came back";
    for (const std::string& v : instrument.Violations()) ADD_FAILURE() << v;
    EXPECT_EQ(device.Plugs(Mode::Bootloader), 1);
    EXPECT_EQ(device.Plugs(Mode::Application), 2) << "plugged in, then back after the reset";
}

// An instrument left in its bootloader (programming broke off): Update asks,
// Yes programs the bundle's image into it, and it comes back with the
// bundle's version. Its file store is not touched.
TEST_F(DialogOnDevices, AnInstrumentWaitingInItsBootloaderIsRecoveredWithTheBundlesImage) {
    ASSERT_TRUE(Bundle().Usable());
    sim::SimConfig config = QuickInstrument();
    config.startInBootloader = true;
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    EmulatedInstrument& device = Plug(config, {}, 4, L"GX0004");
    StartDialog();

    PostMessageW(Control(1003), BM_CLICK, 0, 0);
    EXPECT_EQ(FollowToBox(), Utf8ToWide(texts::kRecoveryQuestion));
    Answer(IDYES);
    EXPECT_EQ(FollowToBox(), Utf8ToWide(texts::kSuccess));
    EXPECT_TRUE(statusSeen_.count(Utf8ToWide(texts::kStatusFinalizing)));
    EXPECT_TRUE(statusSeen_.count(Utf8ToWide(texts::kStatusChecking)));
    Answer(IDOK);
    EXPECT_EQ(CloseWhenIdle(), 0u);

    sim::SimInstrument& instrument = device.Instrument();
    EXPECT_EQ(Bundle().FlashMismatch(instrument), "");
    EXPECT_TRUE(instrument.Files().empty()) << "recovery copies no files";
    EXPECT_EQ(instrument.RunningVersion(), MakeFirmwareVersion(1, 62));
    for (const std::string& v : instrument.Violations()) ADD_FAILURE() << v;
    EXPECT_EQ(device.Plugs(Mode::Application), 1) << "back after the reset";
}

// The instrument stops answering while its files are copied: the box names
// the file and the step, the 1 s limit ended the wait, and the instrument
// keeps its old firmware.
TEST_F(DialogOnDevices, AnInstrumentThatStopsAnsweringEndsInTheErrorBoxNamingTheStep) {
    sim::SimFaults faults;
    faults.silentAfter = 40;
    EmulatedInstrument& device = Plug(QuickInstrument(), faults, 3, L"GX0003");
    StartDialog();

    PostMessageW(Control(1003), BM_CLICK, 0, 0);
    const std::wstring text = FollowToBox();
    const std::wstring error = Utf8ToWide(texts::kError) + L"\n\n";
    ASSERT_EQ(text.substr(0, error.size()), error) << WideToUtf8(text);
    const std::wstring cause = text.substr(error.size(), text.find(L"\n\n", error.size()) - error.size());
    EXPECT_EQ(cause.rfind(L"Copying \"", 0), 0u) << WideToUtf8(cause);
    EXPECT_NE(cause.find(L": no answer within 1 s."), std::wstring::npos) << WideToUtf8(cause);
    Answer(IDOK);
    EXPECT_EQ(CloseWhenIdle(), 0u);
    EXPECT_EQ(device.Instrument().HeldVersion(), MakeFirmwareVersion(1, 50));
    EXPECT_FALSE(device.Instrument().EraseReceived());
}

// Another program holds the instrument: its driver lets the dialog open it
// and refuses the first transfer as busy. The warning names the reason.
TEST_F(DialogOnDevices, AnInstrumentInUseByAnotherProgramIsNamedSoInTheWarning) {
    EmulatedInstrument& device = Plug(QuickInstrument(), {}, 3, L"GX0003");
    device.RefuseApplicationTransfers(static_cast<LONG>(0x80000011L));  // STATUS_DEVICE_BUSY
    StartDialog();

    PostMessageW(Control(1003), BM_CLICK, 0, 0);
    EXPECT_EQ(FollowToBox(),
              L"A VARNEX gaLyx device is connected but cannot be opened: another program is using it.");
    Answer(IDOK);
    EXPECT_EQ(CloseWhenIdle(), 0u);
    EXPECT_TRUE(device.Instrument().Transcript().empty());
}

}  // namespace
}  // namespace galyx::devices
