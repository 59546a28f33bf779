/*
 * Shows the updater dialog with Qt widgets and passes clicks, keys, timer ticks and posted
 * messages to the CgaLyxUpdaterDlg it owns, which calls back through IWindowHost to change what is
 * on screen. Widgets, timers and core handlers belong to the GUI thread; worker threads get in by
 * posting events or through a blocking call. Run goes through Initialize, exec and Finish, and the
 * dialog's end passes through done. After Finish, finished_ keeps late input away from the core,
 * and alive_ tells other threads that the window takes nothing more.
 */
#include "app/qt/QtUpdaterWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "common/Messages.h"
#include "common/Texts.h"

namespace galyx {

namespace {

// A WM_UPDATE_EVENT / WM_UPDATE_PROGRESS on its way to the GUI thread.
const QEvent::Type kPostedMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
// A timer armed or killed from a worker thread; QTimer must live on the GUI thread.
const QEvent::Type kTimerRequestEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Carries the three message values by copy. For WM_UPDATE_PROGRESS the wparam here is not used on
// arrival: customEvent takes the collected amount from progressQueue_ instead.
class PostedMessageEvent final : public QEvent {
public:
    PostedMessageEvent(std::uint32_t m, std::uintptr_t w, std::intptr_t l)
        : QEvent(kPostedMessageEvent), msg(m), wparam(w), lparam(l) {}
    std::uint32_t msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
};

// A request to start (`start` true) or stop a timer; when stopping, the period is 0 and is not
// read.
class TimerRequestEvent final : public QEvent {
public:
    TimerRequestEvent(bool s, unsigned i, unsigned p) : QEvent(kTimerRequestEvent), start(s), id(i), periodMs(p) {}
    bool start;
    unsigned id;
    unsigned periodMs;
};

// MulDiv's rounding for the non-negative values of a dialog template.
int MulDivRound(int value, int numerator, int denominator) {
    // Doubling both sides rounds halves up in integers: 7 * 10 / 4 = 17.5 becomes (140 + 4) / 8 =
    // 18. The 64-bit product keeps large values from overflowing.
    const long long product = static_cast<long long>(value) * numerator;
    return static_cast<int>((product * 2 + denominator) / (2LL * denominator));
}

// A control's id and its rectangle in dialog units, which BuildControls turns into pixels once the
// font is known.
struct TemplateControl {
    int id;
    int x, y, w, h;
};
// Template order, which is also the tab order.
constexpr TemplateControl kExitRect{IDCANCEL_BUTTON, 184, 69, 58, 14};
constexpr TemplateControl kProgressRect{IDC_PROGRESS, 29, 31, 190, 14};
constexpr TemplateControl kStatusRect{IDC_STATUS, 29, 21, 190, 9};
constexpr TemplateControl kAttentionRect{IDC_ATTENTION, 7, 50, 235, 19};
// Spans y 18 to 53 and so lies over the status line and the bar (y 21 to 45); the three share one
// area and cannot all be read at once.
constexpr TemplateControl kUpdateRect{IDC_UPDATE, 64, 18, 121, 35};
constexpr int kTemplateWidth = 249;
constexpr int kTemplateHeight = 90;

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    DialogBaseUnits units;
    // Half the width of a letter pair, rounded up at a half: 546 pixels for the 52 letters give 21
    // per pair and (21 + 1) / 2 = 11.
    units.cx = (width / 26 + 1) / 2;
    units.cy = metrics.height();
    return units;
}

// Four horizontal units make one average character width and eight vertical units one character
// height. With cx = 10 the template width of 249 units is 622.5, rounded to 623 pixels.
int DluToPixelsX(int dlu, const DialogBaseUnits& units) { return MulDivRound(dlu, units.cx, 4); }
int DluToPixelsY(int dlu, const DialogBaseUnits& units) { return MulDivRound(dlu, units.cy, 8); }

QFont TemplateDialogFont() {
    // The template's font where it is installed; else a sans family that is.
    static const char* const kFamilies[] = {"Microsoft Sans Serif", "Liberation Sans", "DejaVu Sans"};
    const QStringList installed = QFontDatabase::families();
    QString family;
    for (const char* candidate : kFamilies) {
        if (installed.contains(QString::fromLatin1(candidate), Qt::CaseInsensitive)) {
            family = QString::fromLatin1(candidate);
            break;
        }
    }
    // With none of the candidates installed, the family of the system's general font is used; size
    // and weight below stay the same.
    if (family.isEmpty()) family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QFont font(family);
    font.setPointSize(12);
    font.setWeight(QFont::Bold);  // the template asks for weight 700
    font.setItalic(false);
    return font;
}

QtUpdaterWindow::QtUpdaterWindow(const UpdaterPlatform& platform, double timeScale, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      programName_(platform.programName),
      timeScale_(timeScale > 0 ? timeScale : 1.0) {
    // The caller's platform is left as it is; only the copy names this window as host. The core is
    // built before the controls, so its constructor must not touch them: SetProgressPos, for one,
    // would go through a null progress_.
    UpdaterPlatform withHost = platform;
    withHost.host = this;
    dlg_ = std::make_unique<CgaLyxUpdaterDlg>(withHost);
    // Needs programName_ and dlg_ in place, as the inhibitor's log lines go to the core.
    SetInhibitorBus({});
    BuildControls();
}

QtUpdaterWindow::~QtUpdaterWindow() {
    // A window that was never initialized gets no OnDestroy, but alive_ is still cleared below for
    // it.
    if (initialized_) Finish();
    {
        std::lock_guard<std::mutex> lock(aliveMutex_);
        *alive_ = false;
    }
    // Its answers log through the core, so it goes first.
    inhibitor_.reset();
    // The core joins its workers here; they find the window gone and post nothing.
    dlg_.reset();
}

void QtUpdaterWindow::BuildControls() {
    dialogFont_ = TemplateDialogFont();
    boldFont_ = dialogFont_;
    boldFont_.setWeight(QFont::Bold);
    setFont(dialogFont_);
    setWindowTitle(QString::fromUtf8(texts::kTemplateCaption));
    setWindowIcon(MakeAppIcon());
    setModal(true);
    // The dialog itself takes the focus while both buttons are disabled, so
    // Escape and Enter still reach it.
    setFocusPolicy(Qt::ClickFocus);

    const DialogBaseUnits units = BaseUnitsOf(dialogFont_);
    auto place = [&](QWidget* widget, const TemplateControl& c) {
        widget->setGeometry(DluToPixelsX(c.x, units), DluToPixelsY(c.y, units), DluToPixelsX(c.w, units),
                            DluToPixelsY(c.h, units));
    };

    // Created in template order: Qt's tab chain follows creation order.
    exitButton_ = new QPushButton(QString::fromUtf8(texts::kExitButton), this);
    // Push buttons in a QDialog are auto-default, which lets Enter press them; switched off, Enter
    // is left to keyPressEvent and so to the core's OnOK.
    exitButton_->setAutoDefault(false);
    exitButton_->setDefault(false);
    place(exitButton_, kExitRect);

    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setRange(rangeLow_, rangeHigh_);
    progress_->setValue(progressPos_);
    place(progress_, kProgressRect);
    // An explicitly hidden child stays hidden when the dialog is shown; it appears only through
    // ShowControl.
    progress_->hide();

    status_ = new QLabel(QString::fromUtf8(texts::kStatusPlaceholder), this);
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status_->setFont(boldFont_);
    place(status_, kStatusRect);
    status_->hide();

    attention_ = new QLabel(QString::fromUtf8(texts::kAttention), this);
    attention_->setTextFormat(Qt::PlainText);
    attention_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    attention_->setWordWrap(true);
    attention_->setFont(boldFont_);
    QPalette red = attention_->palette();
    red.setColor(QPalette::WindowText, QColor(255, 0, 0));
    attention_->setPalette(red);
    place(attention_, kAttentionRect);
    attention_->hide();

    updateButton_ = new QPushButton(QString::fromUtf8(texts::kUpdateButton), this);
    updateButton_->setAutoDefault(false);
    updateButton_->setDefault(false);
    updateButton_->setFont(boldFont_);
    place(updateButton_, kUpdateRect);

    setFixedSize(DluToPixelsX(kTemplateWidth, units), DluToPixelsY(kTemplateHeight, units));

    // The finished_ test, here and in the other handlers, stops input that arrives after the core
    // has had its OnDestroy.
    connect(updateButton_, &QPushButton::clicked, this, [this] {
        if (!finished_) dlg_->OnBnClickedUpdate();
    });
    connect(exitButton_, &QPushButton::clicked, this, [this] {
        if (!finished_) dlg_->OnBnClickedCancel();
    });
}

bool QtUpdaterWindow::Initialize() {
    // A repeated call does not start the core again but reports whether the dialog is still
    // running. Run relies on this when the caller has already called Initialize.
    if (initialized_) return !finished_;
    initialized_ = true;
    const bool ok = dlg_->OnInitDialog();
    if (!ok) Finish();
    return ok;
}

int QtUpdaterWindow::Run() {
    if (!Initialize()) return endResult_;
    inExec_ = true;
    // If the core ended the dialog before this point, exec would show it again and wait for a
    // second end; the stored result is returned instead.
    const int result = endedEarly_ ? endResult_ : exec();
    inExec_ = false;
    Finish();
    return result;
}

// Reached from a failed Initialize, from Run, from the call queued by done and from the
// destructor; whichever comes first does the work, so the core sees OnDestroy once. The flag is
// set first, so that no timer can be armed again during OnDestroy. alive_ is cleared last: posts
// made until then are accepted, but customEvent drops them.
void QtUpdaterWindow::Finish() {
    if (finished_) return;
    finished_ = true;
    for (auto& [id, timer] : timers_) {
        timer->stop();
        delete timer;
    }
    timers_.clear();
    dlg_->OnDestroy();
    std::lock_guard<std::mutex> lock(aliveMutex_);
    *alive_ = false;
}

bool QtUpdaterWindow::OnUiThread() const { return QThread::currentThread() == thread(); }

QPushButton* QtUpdaterWindow::Control(int id) const {
    if (id == IDCANCEL_BUTTON) return exitButton_;
    if (id == IDC_UPDATE) return updateButton_;
    return nullptr;
}

QWidget* QtUpdaterWindow::ControlWidget(int id) const {
    switch (id) {
        case IDCANCEL_BUTTON: return exitButton_;
        case IDC_PROGRESS: return progress_;
        case IDC_STATUS: return status_;
        case IDC_ATTENTION: return attention_;
        case IDC_UPDATE: return updateButton_;
        default: return nullptr;
    }
}

std::vector<unsigned> QtUpdaterWindow::ActiveTimers() const {
    std::vector<unsigned> ids;
    // Stopped timers stay in the map for reuse, so being listed there does not mean being armed.
    for (const auto& [id, timer] : timers_)
        if (timer->isActive()) ids.push_back(id);
    return ids;
}

void QtUpdaterWindow::SetInhibitorBus(const std::string& address) {
    // Replaces the whole inhibitor; a busy state given to the old one is not carried over to the
    // new one.
    inhibitor_ = std::make_unique<ShutdownInhibitor>(
        programName_, texts::kShutdownBlockReason, [this](const std::string& line) { dlg_->Note(line); },
        address);
}

// --- IWindowHost ---

void QtUpdaterWindow::SetTitle(const std::string& title) { setWindowTitle(QString::fromUtf8(title)); }

// The progress bar has no text, so its id is ignored here like an unknown one.
void QtUpdaterWindow::SetControlText(int id, const std::string& text) {
    const QString qtext = QString::fromUtf8(text);
    if (id == IDC_STATUS) {
        status_->setText(qtext);
    } else if (id == IDC_ATTENTION) {
        attention_->setText(qtext);
    } else if (QPushButton* button = Control(id)) {
        button->setText(qtext);
    }
}

void QtUpdaterWindow::KeepFocusUsable(QWidget* leaving) {
    // Must run before the widget is hidden or disabled, since Qt then moves the focus on by
    // itself. The second test covers an inactive window, where hasFocus() is false although the
    // widget would get the focus back on activation.
    if (leaving && (leaving->hasFocus() || focusWidget() == leaving)) setFocus(Qt::OtherFocusReason);
}

void QtUpdaterWindow::ShowControl(int id, bool show) {
    QWidget* widget = ControlWidget(id);
    if (!widget) return;
    if (!show) KeepFocusUsable(widget);
    widget->setVisible(show);
    // The Update button takes the focus only if the dialog itself holds it, so a user who has
    // moved to the Exit button stays there. EnableControl makes the matching test, so showing and
    // enabling may come in either order.
    if (show && id == IDC_UPDATE && widget->isEnabled() && focusWidget() == this) widget->setFocus(Qt::OtherFocusReason);
}

void QtUpdaterWindow::EnableControl(int id, bool enable) {
    QWidget* widget = ControlWidget(id);
    if (!widget) return;
    if (!enable) KeepFocusUsable(widget);
    widget->setEnabled(enable);
    // Back from an update or a message: the keyboard returns to the Update button.
    if (enable && id == IDC_UPDATE && !widget->isHidden() && focusWidget() == this) widget->setFocus(Qt::OtherFocusReason);
}

void QtUpdaterWindow::SetFocusTo(int id) {
    if (QWidget* widget = ControlWidget(id)) widget->setFocus(Qt::OtherFocusReason);
}

void QtUpdaterWindow::SetProgressRange(int low, int high) {
    rangeLow_ = low;
    // A high end below the low one collapses the range: (50, 10) becomes 50 to 50. std::clamp
    // needs low <= high, here and in SetProgressPos. A position outside the new range moves to its
    // edge, such as 80 to 50 for a range of 0 to 50.
    rangeHigh_ = std::max(low, high);
    progressPos_ = std::clamp(progressPos_, rangeLow_, rangeHigh_);
    progress_->setRange(rangeLow_, rangeHigh_);
    progress_->setValue(progressPos_);
}

int QtUpdaterWindow::GetProgressPos() { return progressPos_; }

void QtUpdaterWindow::SetProgressPos(int pos) {
    // QProgressBar ignores values outside its range; the Windows bar clamps.
    progressPos_ = std::clamp(pos, rangeLow_, rangeHigh_);
    progress_->setValue(progressPos_);
}

void QtUpdaterWindow::ShowMessageBox(const std::string& text, unsigned kind, const std::string& detail) {
    // The observer is told first, so it also hears of boxes that the hook then takes over.
    if (messageBoxObserver) messageBoxObserver(text, kind);
    if (messageBoxHook) {
        messageBoxHook(text, kind, detail);
        return;
    }
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (kind) {
        case MB_ICONERROR_KIND: icon = QMessageBox::Critical; break;
        case MB_ICONWARNING_KIND: icon = QMessageBox::Warning; break;
        case MB_ICONINFORMATION_KIND: icon = QMessageBox::Information; break;
        default: break;
    }
    QMessageBox box(icon, QString::fromUtf8(texts::kMessageCaption), QString::fromUtf8(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    // As paragraphs the label always takes it as rich text, so quotes, '<' and
    // '&' in a cause or a path read as they stand, with or without a log line.
    if (!detail.empty()) box.setInformativeText(Qt::convertFromPlainText(QString::fromUtf8(detail)));
    box.setWindowModality(Qt::ApplicationModal);
    // Blocks the caller but runs a nested event loop: timer ticks and posted messages still reach
    // the core while the box is open, so its handlers can be entered before this call returns.
    box.exec();
}

bool QtUpdaterWindow::AskYesNo(const std::string& question) {
    if (questionHook) return questionHook(question);
    QMessageBox box(QMessageBox::Question, QString::fromUtf8(texts::kMessageCaption), QString::fromUtf8(question),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    box.setWindowModality(Qt::ApplicationModal);
    // Enter gives Yes through the default button; a result other than Yes counts as no.
    return box.exec() == QMessageBox::Yes;
}

void QtUpdaterWindow::SetUpdateBusy(bool busy) { inhibitor_->SetBusy(busy); }

void QtUpdaterWindow::EndDialog(int result) { done(result); }

void QtUpdaterWindow::done(int result) {
    endResult_ = result;
    // Outside exec there is no modal loop to stop, so the flag tells a later Run not to start one.
    if (!inExec_) endedEarly_ = true;
    QDialog::done(result);
    // OnDestroy runs once the handler that ended the dialog has returned.
    QMetaObject::invokeMethod(this, [this] { Finish(); }, Qt::QueuedConnection);
}

// Neither accept nor reject closes the dialog as QDialog's versions do; both ask the core, which
// ends it through EndDialog if it agrees.
void QtUpdaterWindow::accept() {
    if (!finished_) dlg_->OnOK();
}

void QtUpdaterWindow::reject() {
    if (!finished_) dlg_->OnBnClickedCancel();
}

void QtUpdaterWindow::StartTimerOnUi(unsigned id, unsigned periodMs) {
    if (finished_) return;
    // A new id gets a null entry here and its QTimer below. Re-arming reuses that object, so the
    // timeout is connected once and a tick is not delivered twice.
    QTimer*& timer = timers_[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (!finished_) dlg_->OnTimer(id);
        });
    }
    // At scale 10 a period of 1000 ms becomes 100 ms. At scale 100 a period of 5 ms rounds to 0
    // and is raised to 1, because a zero interval would fire on each pass of the event loop. The
    // upper bound is the largest int that start() takes.
    const double scaled = std::round(periodMs / timeScale_);
    timer->start(static_cast<int>(std::clamp(scaled, 1.0, 2147483647.0)));
}

void QtUpdaterWindow::StopTimerOnUi(unsigned id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
}

unsigned QtUpdaterWindow::SetTimer(unsigned id, unsigned periodMs) {
    // Zero is the failure result, so it cannot serve as an id.
    if (id == 0) return 0;
    if (OnUiThread()) {
        if (finished_) return 0;
        StartTimerOnUi(id, periodMs);
        return id;
    }
    // Held over both the test and the post: Finish and the destructor clear alive_ under the same
    // mutex, so the window cannot be declared gone between the two.
    std::lock_guard<std::mutex> lock(aliveMutex_);
    if (!*alive_) return 0;
    // Queued like a posted message, so it is in place before any event the
    // worker posts after arming it.
    QCoreApplication::postEvent(this, new TimerRequestEvent(true, id, periodMs));
    return id;
}

void QtUpdaterWindow::KillTimer(unsigned id) {
    if (OnUiThread()) {
        StopTimerOnUi(id);
        return;
    }
    // From a worker the stop is only queued; ticks may still be delivered until the GUI thread
    // gets to it.
    std::lock_guard<std::mutex> lock(aliveMutex_);
    if (*alive_) QCoreApplication::postEvent(this, new TimerRequestEvent(false, id, 0));
}

bool QtUpdaterWindow::PostMessage(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
    // Also covers the progress queue, so that adding an amount and posting its event are one step
    // for competing workers. A merged progress message keeps only what Add was given: its lparam
    // is dropped, and the waiting event's lparam is delivered.
    std::lock_guard<std::mutex> lock(aliveMutex_);
    if (!*alive_) return false;
    // At most one progress message waits; it carries every byte reported meanwhile.
    if (msg == WM_UPDATE_PROGRESS && !progressQueue_.Add(wparam)) return true;
    QCoreApplication::postEvent(this, new PostedMessageEvent(msg, wparam, lparam));
    return true;
}

// A snapshot without the lock, which may be out of date as soon as it is returned; PostMessage
// therefore makes its own test under the mutex.
bool QtUpdaterWindow::IsWindow() { return *alive_; }

void QtUpdaterWindow::SendToUiThread(const std::function<void()>& fn) {
    // Run inline here, because a blocking queued call to the caller's own thread would deadlock.
    if (OnUiThread()) {
        fn();
        return;
    }
    if (!*alive_) return;
    // Sent through the application object, which outlives the window; the
    // window's existence is checked again once on the GUI thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [alive = alive_, &fn] {
            if (*alive) fn();
        },
        Qt::BlockingQueuedConnection);
}

// --- events ---

void QtUpdaterWindow::keyPressEvent(QKeyEvent* event) {
    // Escape and Enter are taken before QDialog's own handling sees them, and are accepted even
    // after Finish so that they go no further.
    switch (event->key()) {
        case Qt::Key_Escape:
            event->accept();
            if (!finished_) dlg_->OnBnClickedCancel();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            if (!finished_) dlg_->OnOK();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void QtUpdaterWindow::closeEvent(QCloseEvent* event) {
    // The window never closes itself: the core ends the dialog through EndDialog.
    event->ignore();
    if (finished_) return;
    // The close button counts as a press of Exit only if OnSysCommand returns true; otherwise
    // nothing happens.
    if (dlg_->OnSysCommand(SC_CLOSE_COMMAND)) dlg_->OnBnClickedCancel();
}

void QtUpdaterWindow::customEvent(QEvent* event) {
    if (event->type() == kPostedMessageEvent) {
        auto* message = static_cast<PostedMessageEvent*>(event);
        // Taken before the finished_ test, so the collected amount leaves the queue even when the
        // message is no longer delivered.
        const std::uintptr_t wparam = message->msg == WM_UPDATE_PROGRESS ? progressQueue_.Take() : message->wparam;
        if (!finished_) dlg_->OnMessage(message->msg, wparam, message->lparam);
        return;
    }
    if (event->type() == kTimerRequestEvent) {
        // The cast relies on the registered type number being used by this one class. Requests and
        // messages are posted with equal priority, so they are handled in the order they were
        // posted.
        auto* request = static_cast<TimerRequestEvent*>(event);
        if (request->start) {
            StartTimerOnUi(request->id, request->periodMs);
        } else {
            StopTimerOnUi(request->id);
        }
        return;
    }
    QDialog::customEvent(event);
}

}  // namespace galyx
