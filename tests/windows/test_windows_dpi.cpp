// The dialog on today's screens: at 96, 144 and 192 DPI, in every state of an
// update, no shown control overlaps another or reaches out of the client
// area, every text fits its control and every font is made for that DPI;
// both as the dialog is made at the system's DPI and after Windows tells it
// that the window moved to a monitor of a higher DPI and back.
//
// Wine takes the system's DPI from LogPixels as a process starts, so each DPI
// runs in a process of its own: DialogAtEachDpi sets the value in the test's
// prefix and runs this program again, where DialogAtTheSystemDpi walks an
// update through its states on a fake clock, holding the transfers at a gate
// wherever a state should stay on screen. With GALYX_SCREENSHOT_DIR set it
// also saves a picture of each state there (packaging/take-windows-screenshots).
#include <gtest/gtest.h>
#include <windows.h>
#undef PostMessage

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/win32/DialogLayout.h"
#include "common/Messages.h"
#include "common/Texts.h"
#include "common/UpdateState.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "usb/windows/WideText.h"
#include "windows/HostedDialog.h"
#include "windows/ScreenCapture.h"
#include "windows/WindowProbe.h"

namespace galyx {
namespace {

constexpr UINT kDpis[] = {96, 144, 192};
constexpr int kTemplatePointSize = 12;  // FONT 12 of template 102
constexpr const char* kChildDpiVariable = "GALYX_DPI_CHILD";
constexpr const char* kScreenshotVariable = "GALYX_SCREENSHOT_DIR";
constexpr UINT kDpiChanged = 0x02E0;        // WM_DPICHANGED
constexpr UINT kGetDpiScaledSize = 0x02E4;  // WM_GETDPISCALEDSIZE
constexpr DWORD kChildLimitMs = 180000;

// ---- The run at each DPI --------------------------------------------------

// A value under HKEY_CURRENT_USER: as it was when this object was made,
// again once it goes (or none, when there was none).
class UserValue {
public:
    UserValue(const wchar_t* key, const wchar_t* name) : name_(name) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_,
                            nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD oldSize = sizeof old_;
        had_ = RegQueryValueExW(key_, name, nullptr, &oldType_, old_, &oldSize) == ERROR_SUCCESS;
        oldSize_ = oldSize;
    }
    ~UserValue() {
        if (!key_) return;
        if (had_)
            RegSetValueExW(key_, name_.c_str(), 0, oldType_, old_, oldSize_);
        else
            RegDeleteValueW(key_, name_.c_str());
        RegCloseKey(key_);
    }
    UserValue(const UserValue&) = delete;
    UserValue& operator=(const UserValue&) = delete;

    bool Set(DWORD type, const void* data, DWORD size) {
        return key_ && RegSetValueExW(key_, name_.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    }

private:
    std::wstring name_;
    HKEY key_ = nullptr;
    bool had_ = false;
    DWORD oldType_ = 0;
    BYTE old_[512] = {};
    DWORD oldSize_ = 0;
};

struct ChildRun {
    bool started = false;
    bool ended = false;
    DWORD exitCode = 1;
    std::string output;
};

// This program again, running DialogAtTheSystemDpi, with its output.
ChildRun RunTheStatesAt(UINT dpi) {
    ChildRun run;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=DialogAtTheSystemDpi.*";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return run;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    PROCESS_INFORMATION pi = {};
    SetEnvironmentVariableA(kChildDpiVariable, std::to_string(dpi).c_str());
    run.started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    SetEnvironmentVariableA(kChildDpiVariable, nullptr);
    CloseHandle(writeEnd);
    if (!run.started) {
        CloseHandle(readEnd);
        return run;
    }
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) run.output.append(buffer, n);
    });
    run.ended = WaitForSingleObject(pi.hProcess, kChildLimitMs) == WAIT_OBJECT_0;
    if (!run.ended) {
        TerminateProcess(pi.hProcess, 1);  // this test's own child, which hung
        WaitForSingleObject(pi.hProcess, kChildLimitMs);
    }
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    reader.join();
    CloseHandle(readEnd);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return run;
}

class DialogAtEachDpi : public ::testing::TestWithParam<UINT> {};

TEST_P(DialogAtEachDpi, EveryStateFitsItsWindow) {
    // Windows itself reads LogPixels only at the next logon: the user's own setting is left alone there.
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        GTEST_SKIP() << "the system's DPI is set through Wine's LogPixels";
    const DWORD dpi = GetParam();
    // Read by each Wine process as it starts: its system DPI.
    UserValue logPixels(L"Control Panel\\Desktop", L"LogPixels");
    ASSERT_TRUE(logPixels.Set(REG_DWORD, &dpi, sizeof dpi));
    // Wine draws the window frames itself, so that the pictures show the caption.
    UserValue decorated(L"Software\\Wine\\X11 Driver", L"Decorated");
    static const wchar_t kNo[] = L"N";
    ASSERT_TRUE(decorated.Set(REG_SZ, kNo, sizeof kNo));
    // Where Wine notes the DPI its fonts were last set up for; the next
    // program at the prefix's own DPI finds it as it was.
    const UserValue fontsDpi(L"Software\\Wine\\Fonts", L"LogPixels");

    const ChildRun run = RunTheStatesAt(dpi);
    std::cout << run.output;
    ASSERT_TRUE(run.started);
    EXPECT_TRUE(run.ended) << "the run at " << dpi << " DPI did not end";
    EXPECT_EQ(run.exitCode, 0u) << "the run at " << dpi << " DPI failed; its output is above";
    // A filter that matches nothing passes as well.
    EXPECT_NE(run.output.find("[       OK ] DialogAtTheSystemDpi."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dpis, DialogAtEachDpi, ::testing::ValuesIn(kDpis),
                         [](const ::testing::TestParamInfo<UINT>& info) { return std::to_string(info.param) + "dpi"; });

// The template the dialog is laid out from again, read from this program's
// copy of the resources: whole, its five controls; cut short anywhere, refused
// rather than read past its end.
TEST(DialogTemplate, IsReadWholeOrNotAtAll) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(self, MAKEINTRESOURCEW(102), reinterpret_cast<LPCWSTR>(RT_DIALOG));
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(self, found)));
    const std::vector<std::uint8_t> whole(bytes, bytes + SizeofResource(self, found));
    const std::optional<DialogTemplate> read = ParseDialogTemplate(whole);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pointSize, kTemplatePointSize);
    std::vector<int> ids;
    for (const DialogTemplate::Item& item : read->items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<int>{IDCANCEL_BUTTON, IDC_PROGRESS, IDC_STATUS, IDC_ATTENTION, IDC_UPDATE}));
    for (std::size_t length = 0; length < whole.size(); ++length) {
        const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        // The last control's creation data ends the template; only the
        // padding to a whole number of DWORDs may go.
        if (length + 4 <= whole.size()) {
            EXPECT_FALSE(ParseDialogTemplate(cut)) << length << " of " << whole.size() << " bytes";
        }
    }
}

// ---- The states at the system's DPI ----------------------------------------

// The simulated bus with a gate in its write path: the update stops at a
// chosen request while the test looks at the dialog, then goes on.
class GatedBus final : public IDeviceBus {
public:
    explicit GatedBus(IDeviceBus& inner) : inner_(inner) {}

    // The next `passing` writes to devices opened `share` go through; the one after waits.
    void HoldAfter(OpenShare share, int passing) {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        share_ = share;
        passing_ = passing;
    }
    bool WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

    bool ListDevices(DeviceKind kind, std::vector<BusDevice>& out) override { return inner_.ListDevices(kind, out); }
    std::unique_ptr<IDeviceHandle> Open(const std::string& path, OpenAccess access, OpenShare share,
                                        OpenError* error = nullptr) override {
        std::unique_ptr<IDeviceHandle> handle = inner_.Open(path, access, share, error);
        if (!handle || access != OpenAccess::Write) return handle;
        return std::make_unique<Handle>(*this, std::move(handle), share);
    }
    std::string UnusableReason() override { return inner_.UnusableReason(); }

private:
    class Handle final : public IDeviceHandle {
    public:
        Handle(GatedBus& bus, std::unique_ptr<IDeviceHandle> inner, OpenShare share)
            : bus_(bus), inner_(std::move(inner)), share_(share) {}
        TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
            bus_.Pass(share_);
            return inner_->Write(data, length, timeoutMs);
        }
        TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
            return inner_->Read(data, length, timeoutMs);
        }
        void Cancel() override { inner_->Cancel(); }

    private:
        GatedBus& bus_;
        std::unique_ptr<IDeviceHandle> inner_;
        OpenShare share_;
    };

    void Pass(OpenShare share) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_ || share != share_) return;
        if (passing_ > 0) {
            --passing_;
            return;
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !armed_; });
        held_ = false;
    }

    IDeviceBus& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    OpenShare share_ = OpenShare::Exclusive;
    int passing_ = 0;
};

UINT SystemDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

struct Box {
    LONG left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.left << "," << b.top << ")-(" << b.right << "," << b.bottom << ")";
}

// A control's place in its dialog's client area.
Box PlaceOf(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
    return {r.left, r.top, r.right, r.bottom};
}

Box ClientOf(HWND window) {
    RECT r;
    GetClientRect(window, &r);
    return {r.left, r.top, r.right, r.bottom};
}

std::vector<HWND> ControlsOf(HWND dialog) {
    std::vector<HWND> controls;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) controls.push_back(c);
    return controls;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

LONG FontHeightOf(HWND control) {
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    LOGFONTW lf = {};
    if (!font || GetObjectW(font, sizeof lf, &lf) != sizeof lf) return 0;
    return lf.lfHeight;
}

// Where every control is and which font size it has, and the client area.
struct Layout {
    Box client;
    std::map<int, Box> places;
    std::map<int, LONG> fontHeights;
    bool operator==(const Layout&) const = default;
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << "client " << layout.client;
    for (const auto& [id, place] : layout.places) *os << "; " << id << " at " << place << " font " << layout.fontHeights.at(id);
}

Layout LayoutOf(HWND dialog) {
    Layout layout;
    layout.client = ClientOf(dialog);
    for (HWND c : ControlsOf(dialog)) {
        layout.places[GetDlgCtrlID(c)] = PlaceOf(c);
        layout.fontHeights[GetDlgCtrlID(c)] = FontHeightOf(c);
    }
    return layout;
}

// The room a text needs in `control`, drawn as the control draws it: a
// button's on one line inside its frame and focus rectangle, a static's
// wrapped at its width. Empty when the text fits; else what does not.
std::string TextOverflow(HWND control, UINT dpi) {
    const std::wstring text = test::TextOf(control);
    if (text.empty()) return {};
    RECT room;
    GetClientRect(control, &room);
    const bool button = ClassOf(control) == L"Button";
    if (button) InflateRect(&room, -MulDiv(4, static_cast<int>(dpi), 96), -MulDiv(4, static_cast<int>(dpi), 96));
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT need = {0, 0, button ? 0 : room.right - room.left, 0};
    DrawTextW(dc, text.c_str(), -1, &need, DT_CALCRECT | (button ? DT_SINGLELINE : DT_WORDBREAK | DT_EXPANDTABS));
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    if (need.right - need.left <= room.right - room.left && need.bottom - need.top <= room.bottom - room.top) return {};
    return WideToUtf8(text) + " needs " + std::to_string(need.right - need.left) + "x" +
           std::to_string(need.bottom - need.top) + ", has " + std::to_string(room.right - room.left) + "x" +
           std::to_string(room.bottom - room.top);
}

// The dialog as it should look at `dpi`: every font made for it, and each
// shown control inside the client area, apart from the others, with room for its text.
void ExpectFits(HWND dialog, UINT dpi) {
    const Box client = ClientOf(dialog);
    std::vector<std::pair<int, Box>> shown;
    for (HWND c : ControlsOf(dialog)) {
        const int id = GetDlgCtrlID(c);
        if (!test::TextOf(c).empty()) {
            EXPECT_EQ(FontHeightOf(c), -MulDiv(kTemplatePointSize, static_cast<int>(dpi), 72)) << "control " << id;
        }
        if (!IsWindowVisible(c)) continue;
        const Box place = PlaceOf(c);
        EXPECT_TRUE(place.left >= client.left && place.top >= client.top && place.right <= client.right &&
                    place.bottom <= client.bottom)
            << "control " << id << " at " << place << " is not inside the client area " << client;
        EXPECT_EQ(TextOverflow(c, dpi), "") << "control " << id;
        for (const auto& [otherId, other] : shown) {
            const bool apart = place.right <= other.left || other.right <= place.left || place.bottom <= other.top ||
                               other.bottom <= place.top;
            EXPECT_TRUE(apart) << "control " << id << " at " << place << " overlaps control " << otherId << " at "
                               << other;
        }
        shown.emplace_back(id, place);
    }
    EXPECT_GE(shown.size(), 2u) << "no view is shown";
}

// What Windows does when the window lands on a monitor of another DPI: it
// asks the window for its size there, then tells it the rectangle to take.
void ChangeDpi(HWND dialog, UINT from, UINT to) {
    RECT now;
    GetWindowRect(dialog, &now);
    SIZE size = {MulDiv(now.right - now.left, static_cast<int>(to), static_cast<int>(from)),
                 MulDiv(now.bottom - now.top, static_cast<int>(to), static_cast<int>(from))};
    EXPECT_TRUE(SendMessageW(dialog, kGetDpiScaledSize, to, reinterpret_cast<LPARAM>(&size)))
        << "the dialog left its size at " << to << " DPI to the proportional one";
    RECT suggested = {now.left, now.top, now.left + size.cx, now.top + size.cy};
    SendMessageW(dialog, kDpiChanged, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(&suggested));
    RECT taken;
    GetWindowRect(dialog, &taken);
    EXPECT_TRUE(EqualRect(&taken, &suggested)) << "the dialog did not take the suggested rectangle at " << to << " DPI";
}

// The steps that bring the update from one state to the next, on the fake
// clock and the gate. The waits' times are the update's own: the bootloader
// comes 22 s after the restart request and is opened 10 s after it is seen.
class UpdateWalk {
public:
    UpdateWalk(HWND window, CgaLyxUpdaterDlg& dialog, sim::FakeSimClock& clock, GatedBus& gate)
        : window_(window), dialog_(dialog), clock_(clock), gate_(gate) {}

    // Number of writes let through before a state is held on screen.
    static constexpr int kPushWrites = 8000;
    static constexpr int kProgramWrites = 1200;

    void Start() {}
    void Push() {
        gate_.HoldAfter(OpenShare::Exclusive, kPushWrites);
        PostMessageW(GetDlgItem(window_, IDC_UPDATE), BM_CLICK, 0, 0);
        ASSERT_TRUE(gate_.WaitUntilHeld());
        Settle();
    }
    void Restart() {
        gate_.Release();
        // Shown once the restart request is in: the bootloader's 22 s run from then.
        WaitForStatus(texts::kStatusRestarting);
        restartSeen_ = clock_.GetTickCount();
        Tick(9000);  // the bar almost half full
    }
    void Program() {
        Tick(restartSeen_ + 22000 - clock_.GetTickCount());  // the bootloader is there
        ASSERT_TRUE(test::WaitFor([&] { return dialog_.updateState.load() == OpeningBootloader; }));
        gate_.HoldAfter(OpenShare::Shared, kProgramWrites);
        Tick(10000);
        ASSERT_TRUE(gate_.WaitUntilHeld());
        Settle();
    }
    void Check() {
        gate_.Release();
        // The reset is in before the check begins; the instrument is back 12 s after it.
        WaitForStatus(texts::kStatusChecking);
        Tick(9000);
    }
    void Succeed() {
        Tick(3000);
        ASSERT_TRUE(test::WaitFor([&] { return test::FindMessageBox(GetCurrentProcessId()) != nullptr; }));
        Settle();
    }

    // Returns once the status line shows `text` and the handler that put it there has ended.
    void WaitForStatus(const char* text) {
        const std::wstring wanted = Utf8ToWide(text);
        ASSERT_TRUE(test::WaitFor([&] { return test::TextOf(GetDlgItem(window_, IDC_STATUS)) == wanted; }));
        Settle();
    }
    // Moves the clock on and lets the update's timer look at it.
    void Tick(std::uint32_t ms) {
        clock_.Advance(ms);
        PostMessageW(window_, WM_TIMER, kUpdateTimerId, 0);
        Settle();
    }
    // Returns once the dialog has handled every message posted before. (The
    // mark outlives the walk: one left waiting by a failure may still run.)
    void Settle() {
        static std::atomic<bool> ran{false};
        static const std::function<void()> mark = [] { ran = true; };
        ran = false;
        ASSERT_TRUE(PostMessageW(window_, WM_RUN_ON_UI_THREAD, 0, reinterpret_cast<LPARAM>(&mark)));
        ASSERT_TRUE(test::WaitFor([&] { return ran.load(); }));
    }

private:
    HWND window_;
    CgaLyxUpdaterDlg& dialog_;
    sim::FakeSimClock& clock_;
    GatedBus& gate_;
    std::uint32_t restartSeen_ = 0;
};

struct State {
    const char* name;                 // of its picture too
    void (UpdateWalk::*reach)();      // from the state before
    const char* status;               // the status line; null: the idle view
};

const State kStates[] = {
    {"idle", &UpdateWalk::Start, nullptr},
    {"pushing", &UpdateWalk::Push, texts::kStatusUpdating},
    {"restarting", &UpdateWalk::Restart, texts::kStatusRestarting},
    {"finalizing", &UpdateWalk::Program, texts::kStatusFinalizing},
    {"checking", &UpdateWalk::Check, texts::kStatusChecking},
    {"success", &UpdateWalk::Succeed, nullptr},  // the box over the idle view
};

// The view a state shows: the busy one with its status line, or the idle one.
void ExpectView(HWND dialog, const char* status) {
    const bool busy = status != nullptr;
    for (int id : {IDC_STATUS, IDC_PROGRESS, IDC_ATTENTION})
        EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, id)) != FALSE, busy) << "control " << id;
    for (int id : {IDC_UPDATE, IDCANCEL_BUTTON})
        EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, id)) != FALSE, !busy) << "control " << id;
    if (busy) {
        EXPECT_EQ(test::TextOf(GetDlgItem(dialog, IDC_STATUS)), Utf8ToWide(status));
    }
}

// The dialog, and the message box over it when there is one, as a picture.
void SavePicture(HWND dialog, const std::filesystem::path& file) {
    RECT area;
    GetWindowRect(dialog, &area);
    if (HWND box = test::FindMessageBox(GetCurrentProcessId())) {
        // The box comes up in the middle of the screen; for the picture it
        // is put in the middle of the dialog, where a screen of the
        // dialog's size would show it.
        RECT boxArea;
        GetWindowRect(box, &boxArea);
        const int width = boxArea.right - boxArea.left;
        const int height = boxArea.bottom - boxArea.top;
        const int x = (area.left + area.right - width) / 2;
        const int y = (area.top + area.bottom - height) / 2;
        SetWindowPos(box, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        const RECT moved = {x, y, x + width, y + height};
        UnionRect(&area, &area, &moved);
    }
    EXPECT_TRUE(test::CaptureScreen(area, file)) << file.string();
}

class DialogAtTheSystemDpi : public test::HostedDialog {
protected:
    void TearDown() override {
        gate.Release();  // a worker held at the gate would never end
        HostedDialog::TearDown();
    }

    sim::FakeSimClock clock;
    sim::SimBus simBus{clock};
    GatedBus gate{simBus};
};

TEST_F(DialogAtTheSystemDpi, EveryStateFitsAtThisDpiAndAfterAMoveToAHigherOne) {
    const UINT dpi = SystemDpi();
    if (const char* asked = std::getenv(kChildDpiVariable)) {
        ASSERT_EQ(dpi, std::strtoul(asked, nullptr, 10)) << "the prefix's LogPixels did not take";
    }
    std::filesystem::path pictures;
    if (const char* dir = std::getenv(kScreenshotVariable)) pictures = dir;

    StartDialog(gate, clock, nullptr);
    ASSERT_FALSE(HasFatalFailure());
    sim::SimConfig config;
    config.versionAfterReset = dialog->manifest.bundleVersion;
    config.returnAfterResetMs = 12000;
    const auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
    simBus.Plug(instrument);

    // As the dialog manager laid the template out: where a move to another DPI and back must end.
    const Layout made = LayoutOf(window);
    UpdateWalk walk(window, *dialog, clock, gate);
    for (const State& state : kStates) {
        SCOPED_TRACE(state.name);
        (walk.*state.reach)();
        ASSERT_FALSE(HasFatalFailure());
        ExpectView(window, state.status);
        ExpectFits(window, dpi);
        if (!pictures.empty()) SavePicture(window, pictures / (std::to_string(dpi) + "dpi-" + state.name + ".png"));
        // Wine draws every frame at the system's DPI, so a window asking for
        // room at a lower one would be left too small: only higher ones here.
        for (UINT higher : kDpis) {
            if (higher <= dpi) continue;
            SCOPED_TRACE(std::to_string(higher) + " DPI");
            ChangeDpi(window, dpi, higher);
            ExpectFits(window, higher);
            ChangeDpi(window, higher, dpi);
            EXPECT_EQ(LayoutOf(window), made) << "back at " << dpi << " DPI";
        }
    }

    HWND box = test::FindMessageBox(GetCurrentProcessId());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(test::TextOf(GetDlgItem(box, 0xFFFF)), Utf8ToWide(texts::kSuccess));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(test::WaitFor([&] { return dialog->updateState.load() == Idle && IsWindowEnabled(GetDlgItem(window, IDC_UPDATE)); }));
}

}  // namespace
}  // namespace galyx

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // At the prefix's own DPI only the runs at each DPI; they start the rest.
    if (!std::getenv(galyx::kChildDpiVariable) && ::testing::GTEST_FLAG(filter) == "*")
        ::testing::GTEST_FLAG(filter) = "-DialogAtTheSystemDpi.*";
    return RUN_ALL_TESTS();
}
