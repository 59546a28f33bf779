// The Qt dialog over the core: template, start-up, keys and closing, the host
// contract across threads, one whole update against the simulated instrument,
// and the real message boxes of recovery, failure and an instrument that
// cannot be opened.
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/qt/QtUpdaterWindow.h"
#include "common/Messages.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "qt/ProcessUntil.h"
#include "sim/SimBus.h"
#include "sim/SimClock.h"
#include "support/FileContents.h"
#include "tools/galyx-bundle/ZipWriter.h"

namespace galyx {
namespace {

namespace fs = std::filesystem;

// The defaulted comparison lets a test check the whole list of boxes in one EXPECT_EQ, which
// covers their number and order as well as their content.
struct Box {
    std::string text;
    unsigned kind;
    bool operator==(const Box&) const = default;
};

using galyx::test::ReadBytes;

// Read once and kept for the whole run, so spans over these bytes stay valid for every window that
// is made from them.
const std::vector<std::uint8_t>& SampleBundle() {
    static const std::vector<std::uint8_t> bytes = ReadBytes(GALYX_SAMPLE_BUNDLE_PATH);
    return bytes;
}

// A readable archive with a version file and one 300-byte data file but no firmware image, so that
// start-up fails for the missing image and not for a broken zip.
std::vector<std::uint8_t> BundleWithoutImage() {
    tool::ZipWriter zip;
    const std::string version = "Major=1\r\nMinor=62\r\n";
    zip.AddFile("version.txt", std::span(reinterpret_cast<const std::uint8_t*>(version.data()), version.size()));
    zip.AddDirectory("gaLyxFiles");
    const std::vector<std::uint8_t> data(300, 0x5A);
    zip.AddFile("gaLyxFiles/screen.bin", data);
    return zip.Finish();
}

using test::ProcessUntil;

// sendEvent delivers straight to the target and returns when the handler is done. If the key press
// opens a modal box, this function returns only after that box has been answered, and callers rely
// on that when they check results right after it.
void SendKey(QWidget* target, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

// Gives each test its own application data folder, a fake clock and a bus with nothing plugged in.
// Tests that need an instrument bring their own bus and pass it to Make.
class QtWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(SampleBundle().empty()) << GALYX_SAMPLE_BUNDLE_PATH;
        static int counter = 0;
        // The process id keeps parallel runs apart and the counter keeps the tests of one run
        // apart: the second test of process 4711 gets "galyx-qt-4711-2".
        appData_ = fs::temp_directory_path() /
                   ("galyx-qt-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(appData_);
        fs::create_directories(appData_);
    }
    void TearDown() override {
        // The window goes first because its work folder lies inside the folder that is removed
        // next.
        window_.reset();
        fs::remove_all(appData_);
    }

    // Builds the window without initializing or showing it, so a test can still change the hook or
    // expect start-up to fail. The hook installed here records boxes instead of opening them;
    // tests of the real boxes set it to null afterwards.
    QtUpdaterWindow& Make(std::span<const std::uint8_t> archive, sim::ISimClock& clock, IDeviceBus& bus,
                          double timeScale = 1.0) {
        UpdaterPlatform platform;
        platform.ticks = &clock;
        platform.bus = &bus;
        platform.archive = archive;
        platform.appDataFolder = appData_;
        platform.log = log_;
        window_ = std::make_unique<QtUpdaterWindow>(platform, timeScale);
        window_->messageBoxHook = [this](const std::string& text, unsigned kind, const std::string&) { boxes_.push_back({text, kind}); };
        return *window_;
    }
    QtUpdaterWindow& MakeIdle() {
        QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, emptyBus_);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_TRUE(w.Initialize());
        w.show();
        return w;
    }
    fs::path WorkFolder() const { return appData_ / texts::kWorkFolderName; }

    fs::path appData_;
    sim::FakeSimClock fakeClock_;
    // Takes the clock declared above it, so these two members must keep their order.
    sim::SimBus emptyBus_{fakeClock_};
    // Make copies this pointer into the platform, so a test has to set it before the call.
    RunLog* log_ = nullptr;  // the platform's log for the next Make
    std::unique_ptr<QtUpdaterWindow> window_;
    std::vector<Box> boxes_;
};

// Horizontal units are quarters of the base width and vertical ones eighths of the base height,
// with halves rounded up. For 9 units that is 9 * 6 / 4 = 13.5, so 14 pixels across, and 9 * 13 /
// 8 = 14.625, so 15 pixels down. Plain integer division would give 13 and 14.
TEST(DialogUnits, ConvertLikeWindowsMulDiv) {
    // The 8 pt shell font's base units on Windows are 6 x 13.
    const DialogBaseUnits shell{6, 13};
    struct Case {
        int dlu;
        int x;
        int y;
    };
    const Case cases[] = {{0, 0, 0}, {4, 6, 7}, {9, 14, 15}, {21, 32, 34}, {69, 104, 112}, {249, 374, 405}};
    for (const Case& c : cases) {
        EXPECT_EQ(DluToPixelsX(c.dlu, shell), c.x) << c.dlu;
        EXPECT_EQ(DluToPixelsY(c.dlu, shell), c.y) << c.dlu;
    }
}

TEST(DialogUnits, BaseUnitsComeFromTheLettersAndTheHeight) {
    const QFont font = TemplateDialogFont();
    const QFontMetrics metrics(font);
    const DialogBaseUnits units = BaseUnitsOf(font);
    // Measured as one string, so the width depends on the font the machine really has. The bound
    // of 52 below spreads over 52 letters and lets cx differ from the exact average by at most one
    // pixel.
    const int letters = metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    // The average of the 52 letters, rounded to the nearest pixel.
    EXPECT_LE(std::abs(units.cx * 52 - letters), 52);
    EXPECT_EQ(units.cy, metrics.ascent() + metrics.descent());
    EXPECT_EQ(font.pointSize(), 12);
    EXPECT_EQ(font.weight(), QFont::Bold);
    EXPECT_FALSE(font.italic());
}

// Checks the idle view after a good start-up: title with the bundle's version, two usable buttons,
// the three progress controls hidden, and the bundle already unpacked into the work folder.
TEST_F(QtWindowTest, StartUpShowsTheTemplateWithTheBundleVersion) {
    QtUpdaterWindow& w = MakeIdle();
    EXPECT_EQ(w.windowTitle().toStdString(), "VARNEX gaLyx Firmware Updater - Version 1.62");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(w.Dialog().updateState.load(), Idle);

    for (int id : {IDCANCEL_BUTTON, IDC_UPDATE}) {
        EXPECT_TRUE(w.ControlWidget(id)->isVisible()) << id;
        EXPECT_TRUE(w.ControlWidget(id)->isEnabled()) << id;
    }
    // These controls exist from the start but stay hidden until an update runs.
    for (int id : {IDC_PROGRESS, IDC_STATUS, IDC_ATTENTION}) EXPECT_FALSE(w.ControlWidget(id)->isVisible()) << id;
    EXPECT_EQ(w.focusWidget(), w.ControlWidget(IDC_UPDATE));

    EXPECT_EQ(w.Control(IDCANCEL_BUTTON)->text().toStdString(), texts::kExitButton);
    EXPECT_EQ(w.Control(IDC_UPDATE)->text().toStdString(), texts::kUpdateButton);
    EXPECT_EQ(static_cast<QLabel*>(w.ControlWidget(IDC_STATUS))->text().toStdString(), texts::kStatusPlaceholder);
    EXPECT_EQ(static_cast<QLabel*>(w.ControlWidget(IDC_ATTENTION))->text().toStdString(), texts::kAttention);
    // Qt turns autoDefault on for push buttons inside a QDialog, so both properties have to be
    // switched off explicitly. Otherwise Qt itself could pick a button for Enter.
    for (int id : {IDCANCEL_BUTTON, IDC_UPDATE}) {
        EXPECT_FALSE(w.Control(id)->isDefault()) << id;
        EXPECT_FALSE(w.Control(id)->autoDefault()) << id;
    }
    EXPECT_TRUE(fs::is_regular_file(WorkFolder() / "version.txt"));
}

// Expected pixels are computed from the font the window really uses, so the test holds on machines
// with different fonts. Equal minimum and maximum sizes mean that the user cannot resize the
// window.
TEST_F(QtWindowTest, GeometryFollowsTheTemplateInDialogUnits) {
    QtUpdaterWindow& w = MakeIdle();
    const DialogBaseUnits units = BaseUnitsOf(w.font());
    ASSERT_GT(units.cx, 0);
    ASSERT_GT(units.cy, 0);
    const QSize size(DluToPixelsX(249, units), DluToPixelsY(90, units));
    EXPECT_EQ(w.size(), size);
    EXPECT_EQ(w.minimumSize(), size);
    EXPECT_EQ(w.maximumSize(), size);

    struct Rect {
        int id, x, y, cx, cy;
    };
    // Positions and sizes in dialog units. The Update button spans 64 to 185 across and 18 to 53
    // down, which overlaps the bar, the status line and the attention text, so the view shows
    // either the button or those three.
    const Rect rects[] = {{IDCANCEL_BUTTON, 184, 69, 58, 14},
                          {IDC_PROGRESS, 29, 31, 190, 14},
                          {IDC_STATUS, 29, 21, 190, 9},
                          {IDC_ATTENTION, 7, 50, 235, 19},
                          {IDC_UPDATE, 64, 18, 121, 35}};
    for (const Rect& r : rects) {
        const QRect expected(DluToPixelsX(r.x, units), DluToPixelsY(r.y, units), DluToPixelsX(r.cx, units),
                             DluToPixelsY(r.cy, units));
        EXPECT_EQ(w.ControlWidget(r.id)->geometry(), expected) << r.id;
    }
}

TEST_F(QtWindowTest, FrameFontsColoursIconAndTabOrder) {
    QtUpdaterWindow& w = MakeIdle();
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);

    for (int id : {IDC_UPDATE, IDC_STATUS, IDC_ATTENTION}) EXPECT_EQ(w.ControlWidget(id)->font().weight(), QFont::Bold) << id;
    // These two inherit the dialog's font unchanged, while the three above are only required to be
    // bold.
    for (int id : {IDCANCEL_BUTTON, IDC_PROGRESS}) EXPECT_EQ(w.ControlWidget(id)->font(), w.font()) << id;
    EXPECT_EQ(w.font().pointSize(), 12);

    // Only the attention text is red; the status label is checked too, so that a colour set on the
    // whole window would be noticed.
    EXPECT_EQ(w.ControlWidget(IDC_ATTENTION)->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_NE(w.ControlWidget(IDC_STATUS)->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    const QIcon icon = w.windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));

    // Only the two buttons take Tab, Exit first (template order).
    std::vector<QWidget*> tabStops;
    // The focus chain is a ring that also holds widgets Tab never stops at. The walk starts after
    // the window, ends when it comes back to it, and keeps just the widgets whose policy includes
    // TabFocus.
    for (QWidget* next = w.nextInFocusChain(); next != &w; next = next->nextInFocusChain())
        if (next->focusPolicy() & Qt::TabFocus) tabStops.push_back(next);
    EXPECT_EQ(tabStops, (std::vector<QWidget*>{w.ControlWidget(IDCANCEL_BUTTON), w.ControlWidget(IDC_UPDATE)}));
}

// Start-up fails with a single error box, and the window counts as finished although it was never
// shown. The partly filled work folder must be gone as well.
TEST_F(QtWindowTest, BundleWithoutImageReportsAndEndsAndRemovesTheWorkFolder) {
    const std::vector<std::uint8_t> archive = BundleWithoutImage();
    QtUpdaterWindow& w = Make(archive, fakeClock_, emptyBus_);
    EXPECT_FALSE(w.Initialize());
    EXPECT_EQ(boxes_, (std::vector<Box>{{texts::kCannotExtract, MB_ICONERROR_KIND}}));
    EXPECT_TRUE(w.Finished());
    EXPECT_FALSE(w.IsWindow());
    EXPECT_EQ(w.result(), IDCANCEL_BUTTON);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(fs::exists(WorkFolder()));
    // Run() after a failed start-up returns at once instead of showing the window.
    EXPECT_EQ(w.Run(), IDCANCEL_BUTTON);
}

// Each way of closing, in Idle and outside it.
enum class CloseWay { Escape, ExitButton, CloseBox };

// Pairs each way of closing with each listed state, 3 * 6 = 18 cases.
class QtWindowCloseTest : public QtWindowTest, public ::testing::WithParamInterface<std::tuple<CloseWay, int>> {};

TEST_P(QtWindowCloseTest, ClosesOnlyInIdle) {
    const auto [way, state] = GetParam();
    QtUpdaterWindow& w = MakeIdle();
    // The state is set by hand and no worker runs, so the outcome depends on the state check
    // alone.
    w.Dialog().updateState = state;
    switch (way) {
        case CloseWay::Escape: SendKey(w.focusWidget() ? w.focusWidget() : &w, Qt::Key_Escape); break;
        case CloseWay::ExitButton: w.Control(IDCANCEL_BUTTON)->click(); break;
        case CloseWay::CloseBox: {
            // The event must come back unaccepted even in Idle: the dialog ends by its own path,
            // and Qt does not close the window on the strength of the event.
            QCloseEvent close;
            QApplication::sendEvent(&w, &close);
            EXPECT_FALSE(close.isAccepted());
            break;
        }
    }
    // Lets anything that closing put into the event queue run before the result is checked.
    QCoreApplication::processEvents();
    if (state == Idle) {
        EXPECT_TRUE(w.Finished());
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(w.result(), IDCANCEL_BUTTON);
        // The work folder is removed with the dialog when closing succeeds, and must survive a
        // refused attempt because an update would still need its files.
        EXPECT_FALSE(fs::exists(WorkFolder()));
    } else {
        EXPECT_FALSE(w.Finished());
        EXPECT_TRUE(w.isVisible());
        EXPECT_TRUE(w.IsWindow());
        EXPECT_TRUE(fs::exists(WorkFolder()));
    }
    EXPECT_TRUE(boxes_.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, QtWindowCloseTest,
                         ::testing::Combine(::testing::Values(CloseWay::Escape, CloseWay::ExitButton, CloseWay::CloseBox),
                                            ::testing::Values(Idle, Probing, PushingFiles, AwaitingBootloader,
                                                              Programming, OpeningBootloader)));

// The empty bus makes the update end in a warning. The test follows one round trip: buttons
// disabled while the box is up, then enabled again with the focus back on Update.
TEST_F(QtWindowTest, EnterWithoutInstrumentsWarnsAndReturnsToIdle) {
    QtUpdaterWindow& w = MakeIdle();
    std::vector<std::pair<bool, bool>> enabledDuringBox;
    // Replaces the recording hook with one that also looks at the controls at the moment the box
    // would be open, a state that is over by the time SendKey returns.
    w.messageBoxHook = [&](const std::string& text, unsigned kind, const std::string&) {
        boxes_.push_back({text, kind});
        enabledDuringBox.emplace_back(w.ControlWidget(IDC_UPDATE)->isEnabled(), w.ControlWidget(IDCANCEL_BUTTON)->isEnabled());
        // Both buttons are disabled; the keyboard must still reach the dialog.
        EXPECT_NE(w.focusWidget(), nullptr);
        if (w.focusWidget()) {
            EXPECT_TRUE(w.focusWidget()->isEnabled());
        }
    };
    SendKey(w.focusWidget(), Qt::Key_Return);
    EXPECT_EQ(boxes_, (std::vector<Box>{{texts::kNoDevices, MB_ICONWARNING_KIND}}));
    // One entry with both values false: exactly one box, and neither button could be pressed
    // behind it.
    EXPECT_EQ(enabledDuringBox, (std::vector<std::pair<bool, bool>>{{false, false}}));
    EXPECT_EQ(w.Dialog().updateState.load(), Idle);
    for (int id : {IDCANCEL_BUTTON, IDC_UPDATE}) {
        EXPECT_TRUE(w.ControlWidget(id)->isVisible()) << id;
        EXPECT_TRUE(w.ControlWidget(id)->isEnabled()) << id;
    }
    EXPECT_EQ(w.focusWidget(), w.ControlWidget(IDC_UPDATE));
    EXPECT_FALSE(w.Finished());  // Enter never closes the dialog

    // Keypad Enter is the same key; outside Idle it does nothing.
    SendKey(w.focusWidget(), Qt::Key_Enter);
    // The keypad press in Idle brings the second box. The press in Probing below must leave the
    // count at 2.
    EXPECT_EQ(boxes_.size(), 2u);
    w.Dialog().updateState = Probing;
    SendKey(&w, Qt::Key_Return);
    EXPECT_EQ(boxes_.size(), 2u);
}

// Values outside 0 to 100 land on the nearer end, so 150 reads back as 100 and -5 as 0. The last
// case, 99, shows that clamping does not leave the bar stuck.
TEST_F(QtWindowTest, ProgressIsClampedToTheRange) {
    QtUpdaterWindow& w = MakeIdle();
    auto* bar = static_cast<QProgressBar*>(w.ControlWidget(IDC_PROGRESS));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    const std::pair<int, int> cases[] = {{0, 0}, {37, 37}, {100, 100}, {150, 100}, {-5, 0}, {99, 99}};
    for (const auto& [set, shown] : cases) {
        w.SetProgressPos(set);
        EXPECT_EQ(w.GetProgressPos(), shown) << set;
        EXPECT_EQ(bar->value(), shown) << set;
    }
}

// Drives the host from a second thread as a real worker would. The 50 messages of 10 bytes make
// 500 of the 1000 bytes in total, which has to show as 50 percent.
TEST_F(QtWindowTest, WorkersReachTheGuiThreadInOrder) {
    QtUpdaterWindow& w = MakeIdle();
    w.Dialog().updateState = Programming;  // progress goes to programmedBytes, which the test reads back
    w.Dialog().regionTable.regionTotal = 1000;
    // A default id stands for no thread, so the wait below can tell whether the function has run
    // yet.
    std::thread::id ranOn;
    std::thread worker([&] {
        w.SendToUiThread([&] { ranOn = std::this_thread::get_id(); });
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(w.PostMessage(WM_UPDATE_PROGRESS, 10, 0));
        // Returns the id to the worker at once, although the timer may only become active when the
        // GUI thread next handles its events.
        EXPECT_EQ(w.SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs), kUpdateTimerId);
    });
    // The worker waits in SendToUiThread until the GUI thread serves it.
    ASSERT_TRUE(ProcessUntil([&] { return ranOn != std::thread::id(); }));
    // The GUI thread handles no events while it joins, so posting and starting a timer must not
    // wait for it, or both threads would hang here.
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The timer was requested after the 50 posts. Once it is active the posts must have been
    // handled too, which is why the byte count is checked without a further wait.
    ASSERT_TRUE(ProcessUntil([&] { return !w.ActiveTimers().empty(); }));
    EXPECT_EQ(w.Dialog().programmedBytes, 500u);
    EXPECT_EQ(w.GetProgressPos(), 50);
    EXPECT_EQ(w.ActiveTimers(), std::vector<unsigned>{kUpdateTimerId});
    w.KillTimer(kUpdateTimerId);
    EXPECT_TRUE(w.ActiveTimers().empty());
}

// Once the dialog has ended, a late worker gets false from a post and 0 from a timer request, and
// its function is dropped.
TEST_F(QtWindowTest, AGoneWindowRefusesPostsAndSends) {
    QtUpdaterWindow& w = MakeIdle();
    w.Control(IDCANCEL_BUTTON)->click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.Finished());
    EXPECT_FALSE(w.IsWindow());
    bool ran = false;
    std::thread worker([&] {
        EXPECT_FALSE(w.PostMessage(WM_UPDATE_EVENT, EV_FAILED, 0));
        w.SendToUiThread([&] { ran = true; });
        EXPECT_EQ(w.SetTimer(kUpdateTimerId, kUpdateTimerPeriodMs), 0u);
    });
    // SendToUiThread must return by itself here: the GUI thread is blocked in the join and could
    // not serve it.
    worker.join();
    // Gives a wrongly queued message or function the chance to run, so that the checks below would
    // notice it.
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(QtWindowTest, WholeUpdateAgainstTheSimulatedInstrument) {
    // Fast, yet slow enough that the UI has handled the push's progress messages
    // long before the scaled 20 s of the bootloader wait are over.
    constexpr double kScale = 50;
    // The same factor goes to the clock and to the window, so both sides shorten their times
    // alike: 20 s become 400 ms.
    sim::RealSimClock clock(kScale);
    sim::SimBus bus(clock);
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    // The simulated instrument reports this version after its reset whatever it was sent. It
    // matches the bundle's 1.62, so the check at the end succeeds.
    config.versionAfterReset = MakeFirmwareVersion(1, 62);
    auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
    bus.Plug(instrument);

    QtUpdaterWindow& w = Make(SampleBundle(), clock, bus, kScale);
    // The busy view exists only while the update runs, so the wait's condition samples it on each
    // pass instead of checking it afterwards.
    bool sawBusyView = false;
    w.messageBoxHook = [&](const std::string& text, unsigned kind, const std::string&) { boxes_.push_back({text, kind}); };
    ASSERT_TRUE(w.Initialize());
    w.show();
    SendKey(w.focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(ProcessUntil([&] {
        if (w.ControlWidget(IDC_ATTENTION)->isVisible() && w.ControlWidget(IDC_PROGRESS)->isVisible() &&
            !w.ControlWidget(IDC_UPDATE)->isVisible())
            sawBusyView = true;
        return !boxes_.empty();
    }));
    EXPECT_EQ(boxes_, (std::vector<Box>{{texts::kSuccess, MB_ICONINFORMATION_KIND}}));
    EXPECT_TRUE(sawBusyView);
    EXPECT_EQ(w.Dialog().updateState.load(), Idle);
    for (int id : {IDCANCEL_BUTTON, IDC_UPDATE}) {
        EXPECT_TRUE(w.ControlWidget(id)->isVisible()) << id;
        EXPECT_TRUE(w.ControlWidget(id)->isEnabled()) << id;
    }
    for (int id : {IDC_PROGRESS, IDC_STATUS, IDC_ATTENTION}) EXPECT_FALSE(w.ControlWidget(id)->isVisible()) << id;
    EXPECT_TRUE(w.ActiveTimers().empty());
    EXPECT_TRUE(instrument->ResetReceived());
    // The instrument keeps its own record of protocol violations; a success box alone would not
    // show them.
    EXPECT_TRUE(instrument->Violations().empty());

    // Closing joins the finalize worker and removes the work folder.
    SendKey(&w, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.Finished());
    EXPECT_FALSE(fs::exists(WorkFolder()));
}

// --- The real message boxes ---

// A label's text as it reads on screen, line by line without blank lines: rich
// text through the document a QLabel renders it with, plain text as it stands.
std::vector<std::string> ShownLines(const QLabel* label) {
    if (!label) return {};
    QString shown = label->text();
    const Qt::TextFormat format = label->textFormat();
    // AutoText leaves the choice to Qt, so the same guess a QLabel makes decides whether tags and
    // entities are interpreted.
    if (format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(shown))) {
        QTextDocument document;
        document.setHtml(shown);
        shown = document.toPlainText();
    }
    std::vector<std::string> lines;
    for (const QString& line : shown.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        lines.push_back(line.toStdString());
    return lines;
}

// What a QMessageBox showed while it was open, and the window behind it.
struct ShownBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::string caption;
    std::string text;
    Qt::TextFormat textFormat = Qt::AutoText;
    std::vector<std::string> detail;  // the informative text as it reads
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    int state = -1;             // the update state meanwhile
    bool windowEnabled = true;  // the window's Update button meanwhile
};

// Plays the user at the application's real message boxes: each box that opens
// is read, then answered with the button `answer` picks for it. The boxes run
// their own modal loops, so a timer on the GUI thread finds them.
class BoxAnswerer {
public:
    using Answer = std::function<QMessageBox::StandardButton(const ShownBox&)>;
    // The timer also ticks inside a box's own modal loop, which is what lets Poll reach a box
    // while the code that opened it is still waiting. Create this after the window and on the GUI
    // thread; polling stops when the object is destroyed.
    BoxAnswerer(QtUpdaterWindow& window, Answer answer) : window_(window), answer_(std::move(answer)) {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { Poll(); });
        timer_.start(5);
    }
    // In the order the boxes opened. A new box may move the elements, so do not keep a reference
    // across one.
    std::vector<ShownBox> seen;

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box already handled is skipped, so a tick that arrives before it has closed does not
        // read or answer it twice. current_ is a QPointer and turns null when the box is
        // destroyed, so a later box at the same address still counts as new.
        if (!box || !box->isVisible() || box == current_) return;
        current_ = box;
        ShownBox shown;
        shown.icon = box->icon();
        shown.caption = box->windowTitle().toStdString();
        shown.text = box->text().toStdString();
        shown.textFormat = box->textFormat();
        // The label is found by the object name Qt gives it internally. Without informative text
        // there is no label, and the null pointer yields an empty list.
        shown.detail = ShownLines(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")));
        shown.buttons = box->standardButtons();
        shown.defaultButton = box->standardButton(box->defaultButton());
        shown.state = window_.Dialog().updateState.load();
        shown.windowEnabled = window_.ControlWidget(IDC_UPDATE)->isEnabled();
        // Recorded before the click, because the click ends the modal loop and the waiting code
        // may look at the list soon after.
        seen.push_back(shown);
        // Null when the test picks a button the box does not offer.
        QAbstractButton* button = box->button(answer_(shown));
        EXPECT_NE(button, nullptr) << shown.text;
        if (button) {
            button->click();
        } else {
            box->done(QMessageBox::Cancel);  // the test has failed; do not leave the box open
        }
    }

    QtUpdaterWindow& window_;
    Answer answer_;
    QTimer timer_;
    QPointer<QMessageBox> current_;
};

// Yes to the recovery question, OK to everything else.
QMessageBox::StandardButton TakeTheOffer(const ShownBox& box) {
    return box.icon == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok;
}

// The view every update has to return to, whether it succeeded, failed or was declined: Idle, both
// buttons usable, progress controls hidden and no timer left running.
void ExpectIdleView(QtUpdaterWindow& w) {
    EXPECT_EQ(w.Dialog().updateState.load(), Idle);
    for (int id : {IDCANCEL_BUTTON, IDC_UPDATE}) {
        EXPECT_TRUE(w.ControlWidget(id)->isVisible()) << id;
        EXPECT_TRUE(w.ControlWidget(id)->isEnabled()) << id;
    }
    for (int id : {IDC_PROGRESS, IDC_STATUS, IDC_ATTENTION})
        EXPECT_FALSE(w.ControlWidget(id)->isVisible()) << id;
    EXPECT_TRUE(w.ActiveTimers().empty());
}

// Compares everything the user sees in a box. An empty detail list means that no text may stand
// below the first line.
void ExpectBox(const ShownBox& box, QMessageBox::Icon icon, const std::string& text,
               QMessageBox::StandardButtons buttons, const std::vector<std::string>& detail) {
    EXPECT_EQ(box.icon, icon) << text;
    EXPECT_EQ(box.caption, texts::kMessageCaption);
    EXPECT_EQ(box.text, text);
    // Plain text keeps characters such as < and & in causes or file names from being read as
    // markup.
    EXPECT_EQ(box.textFormat, Qt::PlainText) << text;
    EXPECT_EQ(box.buttons, buttons) << text;
    EXPECT_EQ(box.detail, detail) << text;
}

// The instrument left in its bootloader by an update that broke off; after its
// reset it comes back with `versionAfterReset`.
std::shared_ptr<sim::SimInstrument> PlugWaitingInBootloader(sim::ISimClock& clock, sim::SimBus& bus,
                                                            FirmwareVersion versionAfterReset) {
    sim::SimConfig config;
    // Starts in the bootloader, so the application's first look at the device leads to the
    // recovery question instead of a normal update.
    config.startInBootloader = true;
    config.version = MakeFirmwareVersion(1, 50);
    config.versionAfterReset = versionAfterReset;
    auto instrument = std::make_shared<sim::SimInstrument>(clock, config);
    bus.Plug(instrument);
    return instrument;
}

// On the fake clock the programming worker's waits pass at once, and the check
// afterwards waits until the test moves the clock past the instrument's return.
void RunRecoveryToTheFinalBox(QtUpdaterWindow& w, BoxAnswerer& user, sim::FakeSimClock& clock) {
    // The question opens and is answered inside this call, so its box is already recorded on the
    // next line.
    SendKey(w.focusWidget(), Qt::Key_Return);
    // A fatal assertion ends only this helper. That is why callers check the number of boxes again
    // before they read the second one.
    ASSERT_EQ(user.seen.size(), 1u) << "the question box";
    ASSERT_TRUE(ProcessUntil([&] { return w.Dialog().updateState.load() == Verifying; }));
    EXPECT_EQ(static_cast<QLabel*>(w.ControlWidget(IDC_STATUS))->text().toStdString(),
              texts::kStatusChecking);
    for (int id : {IDC_PROGRESS, IDC_STATUS, IDC_ATTENTION})
        EXPECT_TRUE(w.ControlWidget(id)->isVisible()) << id;
    EXPECT_FALSE(w.ControlWidget(IDC_UPDATE)->isVisible());
    EXPECT_EQ(user.seen.size(), 1u) << "nothing is shown before the instrument is back";
    // The bar moves with the time waited: 1.5 s of the 30 s.
    const std::uint32_t returnMs = sim::SimConfig{}.returnAfterResetMs;
    // 1500 of 30000 ms is 5 percent, the value the bar is waited for below. The instrument is not
    // back yet, so the state stays Verifying.
    clock.Advance(1500);
    ASSERT_TRUE(ProcessUntil([&] { return w.GetProgressPos() == 5; }));
    EXPECT_EQ(w.Dialog().updateState.load(), Verifying);
    // Brings the total to exactly the time at which the instrument returns.
    clock.Advance(returnMs - 1500);
    // The box is recorded before it is answered, and Idle follows only after the answer, so both
    // have to hold.
    ASSERT_TRUE(ProcessUntil([&] { return user.seen.size() == 2 && w.Dialog().updateState.load() == Idle; }));
}

TEST_F(QtWindowTest, TheRecoveryQuestionIsAQuestionBoxAndNoLeavesTheBootloaderAlone) {
    sim::SimBus bus(fakeClock_);
    const auto instrument = PlugWaitingInBootloader(fakeClock_, bus, MakeFirmwareVersion(1, 62));
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();

    // Every box gets No, and the count checks below show that there was just the one.
    BoxAnswerer user(w, [](const ShownBox&) { return QMessageBox::No; });
    w.Control(IDC_UPDATE)->click();
    ASSERT_EQ(user.seen.size(), 1u);
    const ShownBox& question = user.seen[0];
    ExpectBox(question, QMessageBox::Question, texts::kRecoveryQuestion, QMessageBox::Yes | QMessageBox::No,
              {});
    EXPECT_EQ(question.defaultButton, QMessageBox::Yes);  // as the Windows box's first button
    EXPECT_EQ(question.state, Probing);
    EXPECT_FALSE(question.windowEnabled);

    ExpectIdleView(w);
    EXPECT_EQ(w.focusWidget(), w.ControlWidget(IDC_UPDATE));
    // A box that was merely queued would open now and raise the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(user.seen.size(), 1u) << "no box follows the answer";
    // Nothing was sent to the instrument, so declining leaves it as it was found, still in its
    // bootloader.
    EXPECT_TRUE(instrument->Transcript().empty());
    EXPECT_FALSE(instrument->EraseReceived());
    EXPECT_EQ(instrument->CurrentMode(), sim::SimInstrument::Mode::Bootloader);
    EXPECT_EQ(w.Dialog().Status().outcome, UpdateController::Outcome::None);
}

TEST_F(QtWindowTest, YesToTheRecoveryQuestionProgramsTheBootloaderAndChecksTheOutcome) {
    sim::SimBus bus(fakeClock_);
    const auto instrument = PlugWaitingInBootloader(fakeClock_, bus, MakeFirmwareVersion(1, 62));
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus, 50);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();

    BoxAnswerer user(w, TakeTheOffer);
    // Covers the question, the programming and the wait for the instrument; what remains is to
    // check the final box and what the instrument received.
    RunRecoveryToTheFinalBox(w, user, fakeClock_);
    ASSERT_EQ(user.seen.size(), 2u);
    ExpectBox(user.seen[1], QMessageBox::Information, texts::kSuccess, QMessageBox::Ok, {});
    ExpectIdleView(w);
    EXPECT_EQ(w.Dialog().Status().outcome, UpdateController::Outcome::Updated);
    EXPECT_TRUE(w.Dialog().Status().verified);
    EXPECT_TRUE(instrument->EraseReceived());
    EXPECT_TRUE(instrument->ResetReceived());
    // Read from the simulator itself, independently of what the updater reports.
    EXPECT_EQ(instrument->RunningVersion(), MakeFirmwareVersion(1, 62));
    EXPECT_TRUE(instrument->LastClock().has_value()) << "the clock went to the instrument that came back";
    EXPECT_TRUE(instrument->Violations().empty());
}

TEST_F(QtWindowTest, TheErrorBoxGivesTheCauseAndTheLogFileBelowItsFirstLine) {
    // Characters that mean something in rich text, in the log's folder name.
    const fs::path logFile = appData_ / "logs & <notes>" / "gaLyxUpdate.log";
    fs::create_directories(logFile.parent_path());
    RunLog log(logFile);
    // Set before Make, which hands the log to the window.
    log_ = &log;
    sim::SimBus bus(fakeClock_);
    // The instrument comes back with the old 1.50 although the bundle holds 1.62, so programming
    // runs through and only the check afterwards fails.
    PlugWaitingInBootloader(fakeClock_, bus, MakeFirmwareVersion(1, 50));
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus, 50);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();

    BoxAnswerer user(w, TakeTheOffer);
    RunRecoveryToTheFinalBox(w, user, fakeClock_);
    ASSERT_EQ(user.seen.size(), 2u);
    ExpectBox(user.seen[1], QMessageBox::Critical, texts::kError, QMessageBox::Ok,
              {"The device restarted with firmware 1.50 instead of 1.62.", "Log file: " + logFile.string()});
    ExpectIdleView(w);
    EXPECT_EQ(w.Dialog().Status().outcome, UpdateController::Outcome::Failed);
}

TEST_F(QtWindowTest, ACauseWithoutALogReadsAsItStands) {
    // The instrument stops answering once the push has begun: the cause names
    // the file in quotes, and no log is kept.
    sim::SimBus bus(fakeClock_);
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    sim::SimFaults faults;
    // The instrument still answers at first, so the update gets past opening the device and fails
    // while copying.
    faults.silentAfter = 2;
    bus.Plug(std::make_shared<sim::SimInstrument>(fakeClock_, config, faults));
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus, 50);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();

    BoxAnswerer user(w, TakeTheOffer);
    w.Control(IDC_UPDATE)->click();
    // Waits for Idle as well as the box, since the box is recorded while it is still open.
    ASSERT_TRUE(ProcessUntil([&] { return user.seen.size() == 1 && w.Dialog().updateState.load() == Idle; }));
    const std::string cause = w.Dialog().failureCause;
    // A result of 0 means the cause begins with this text. The file name after it is left open,
    // and the whole cause is then compared with what the box shows.
    EXPECT_EQ(cause.rfind("Copying \"", 0), 0u) << cause;
    ExpectBox(user.seen[0], QMessageBox::Critical, texts::kError, QMessageBox::Ok, {cause});
    ExpectIdleView(w);
}

// A firmware image swapped in the work folder after it was unpacked: an
// ordinary failed update, the cause below the first line, the instrument untouched.
TEST_F(QtWindowTest, AnImageChangedAfterStagingIsAFailedUpdateWithItsCause) {
    sim::SimBus bus(fakeClock_);
    sim::SimConfig config;
    config.version = MakeFirmwareVersion(1, 50);
    auto instrument = std::make_shared<sim::SimInstrument>(fakeClock_, config);
    bus.Plug(instrument);
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus, 50);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();
    // The path comes from the manifest that start-up filled in, so this is the very file the
    // update is going to read.
    const fs::path image = w.Dialog().manifest.imagePath;
    // The temporary stream is closed at the end of the statement, so the new content is on disk
    // before Update is pressed.
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        << ":10100000DEADBEEFDEADBEEFDEADBEEFDEADBEEF00\n:00000001FF\n";

    BoxAnswerer user(w, TakeTheOffer);
    w.Control(IDC_UPDATE)->click();
    ASSERT_TRUE(ProcessUntil([&] { return user.seen.size() == 1 && w.Dialog().updateState.load() == Idle; }));
    const std::string cause =
        "The firmware image \"" + image.filename().string() + "\" in the work folder changed after it was unpacked.";
    EXPECT_EQ(w.Dialog().failureCause, cause);
    ExpectBox(user.seen[0], QMessageBox::Critical, texts::kError, QMessageBox::Ok, {cause});
    ExpectIdleView(w);
    EXPECT_EQ(w.Dialog().Status().outcome, UpdateController::Outcome::Failed);
    // No file copied and no erase: the changed image has to be noticed before anything is written
    // to the instrument.
    EXPECT_TRUE(instrument->Files().empty());
    EXPECT_FALSE(instrument->EraseReceived());
}

// Pairs what the bus reports with what the user reads. For Busy and AccessDenied the system text
// is empty and the reason is the application's own wording; for Other the system text is the
// reason.
struct OpenFailureCase {
    OpenFailure failure;
    const char* systemText;
    const char* reason;  // as the box gives it
};

class QtCannotOpenTest : public QtWindowTest, public ::testing::WithParamInterface<OpenFailureCase> {};

// The instrument is plugged in but refuses to open. That has to give a warning with the reason,
// distinct from the box for no device at all, and must end back in Idle.
TEST_P(QtCannotOpenTest, AnInstrumentThatCannotBeOpenedIsAWarningWithTheReason) {
    const OpenFailureCase& c = GetParam();
    sim::SimBus bus(fakeClock_);
    sim::SimConfig config;
    config.openFailure = c.failure;
    config.openFailureText = c.systemText;
    const auto instrument = std::make_shared<sim::SimInstrument>(fakeClock_, config);
    bus.Plug(instrument);
    QtUpdaterWindow& w = Make(SampleBundle(), fakeClock_, bus);
    w.messageBoxHook = nullptr;
    ASSERT_TRUE(w.Initialize());
    w.show();

    BoxAnswerer user(w, [](const ShownBox&) { return QMessageBox::Ok; });
    w.Control(IDC_UPDATE)->click();
    ASSERT_EQ(user.seen.size(), 1u);
    // The sentence is built around the reason, so Busy reads "... cannot be opened: another
    // program is using it."
    ExpectBox(user.seen[0], QMessageBox::Warning,
              std::string("A VARNEX gaLyx device is connected but cannot be opened: ") + c.reason + ".",
              QMessageBox::Ok, {});
    // The box is shown while the Update button is still disabled, so no second attempt can start
    // behind it.
    EXPECT_FALSE(user.seen[0].windowEnabled);
    ExpectIdleView(w);
    EXPECT_TRUE(instrument->Transcript().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, QtCannotOpenTest,
    ::testing::Values(OpenFailureCase{OpenFailure::Busy, "", "another program is using it"},
                      OpenFailureCase{OpenFailure::AccessDenied, "", "access to it is denied"},
                      // The system's own words stand as they are, markup-like characters too.
                      OpenFailureCase{OpenFailure::Other, "I/O error <5> & more", "I/O error <5> & more"}));

}  // namespace
}  // namespace galyx

int main(int argc, char** argv) {
    // Widgets and fonts need the application object, so it is created before any test runs and
    // outlives them all. Both it and GoogleTest take their own options out of the argument list.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
