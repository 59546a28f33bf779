/*
 * Takes each instrument of a run from its version query to a recorded result, with all of them
 * sharing one loop. Add gives an instrument its own controller, Query decides whether it needs the
 * update, and Start or StartRecovery hands it over. While RunUntil runs the loop, Step has Collect
 * turn finished controllers into results and ReleaseTurn let the next held restart or queued
 * recovery go. Each result goes through Finish, which writes the history. Interrupts are posted to
 * the same loop, so they change instruments between its tasks.
 */
#include "app/cli/Fleet.h"

#include <algorithm>

#include "common/FailureCauses.h"
#include "common/ProgramVersion.h"
#include "common/Texts.h"
#include "log/RunLog.h"
#include "protocol/InstrumentCommands.h"

namespace galyx {

// Platform and manifest are kept by reference and must outlive the fleet; loopTime is dereferenced
// here and must not be null.
Fleet::Fleet(const CliPlatform& platform, const BundleManifest& manifest)
    : p_(platform), manifest_(manifest), loop_(*platform.loopTime) {}

// The callbacks hold a reference to the Instrument on the heap, which stays put when the vector
// grows. The loop is made before the controller because the controller's platform takes its
// pointer; the callbacks look the controller up when they are called, so they can be made before
// it exists.
Instrument& Fleet::Add(const FoundDevice& device) {
    auto instrument = std::make_unique<Instrument>();
    Instrument& inst = *instrument;
    inst.device = device;
    inst.startTick = p_.ticks->GetTickCount();
    inst.loop = std::make_unique<InstrumentLoop>(
        loop_, [&inst](std::uint32_t m, std::uintptr_t w, std::intptr_t l) { inst.controller->OnMessage(m, w, l); },
        [&inst](unsigned id) { inst.controller->OnTimer(id); });
    ControllerPlatform platform;
    platform.loop = inst.loop.get();
    platform.ticks = p_.ticks;
    platform.bus = p_.bus;
    platform.localTime = p_.localTime;
    platform.log = p_.log;
    platform.logPrefix = inst.Name() + ": ";
    platform.claims = &claims_;
    inst.controller = std::make_unique<UpdateController>(platform);
    inst.controller->manifest = manifest_;
    inst.controller->AddObserver(&inst);
    inst.onChange = [this] {
        if (onChange) onChange();
    };
    instruments_.push_back(std::move(instrument));
    return inst;
}

// On true the channel is left open and `before` is set, which Start relies on. Every false path,
// an up-to-date instrument included, closes the channel and finishes the instrument without its
// ever being started.
bool Fleet::Query(Instrument& inst) {
    CommandChannel& link = inst.controller->Link();
    link.OpenChannel(*p_.bus, inst.device.path, OpenShare::Exclusive);
    if (!link.IsChannelOpen()) {
        inst.result = Instrument::Result::Failed;
        inst.error = "it cannot be opened: " + DescribeOpenError(link.openError) + ".";
        link.CloseChannel();
        Finish(inst);
        return false;
    }
    FirmwareVersion version = 0;
    if (!QueryFirmwareVersion(link, version)) {
        inst.result = Instrument::Result::Failed;
        // Refused as busy: another program holds it, as when its open is refused.
        inst.error = link.lastFault.status == TransferStatus::Busy
                         ? "it cannot be opened: " + DescribeOpenError({OpenFailure::Busy, {}}) + "."
                         : "it does not answer its version query: " + DescribeTransferFault(link.lastFault) + ".";
        link.CloseChannel();
        Finish(inst);
        return false;
    }
    inst.before = version;
    if (NeedsUpdate(version, manifest_.bundleVersion)) return true;
    inst.result = Instrument::Result::UpToDate;
    link.CloseChannel();
    Finish(inst);
    return false;
}

void Fleet::Start(Instrument& inst) {
    UpdateController& c = *inst.controller;
    c.instrumentVersion = *inst.before;
    c.instrumentLocation = inst.device.location;
    c.instrumentSerial = inst.device.serial;
    // Read once, here: a change of takeTurns after this does not reach an instrument already
    // started.
    c.holdRestart = takeTurns;
    inst.started = true;
    // Counted afresh from here, so that the recorded duration leaves out the time since Add.
    inst.startTick = p_.ticks->GetTickCount();
    c.StartUpdate();
}

void Fleet::StartRecovery(Instrument& inst) {
    inst.recovery = true;
    inst.queued = false;
    inst.started = true;
    inst.startTick = p_.ticks->GetTickCount();
    inst.controller->StartRecovery(inst.device);
}

void Fleet::Queue(Instrument& inst) {
    recoveryQueue_.push_back(&inst);
    inst.queued = true;  // its line shows it waiting
}

bool Fleet::AnyBusy() const {
    return std::any_of(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->Busy(); });
}

int Fleet::RunningWorkers() const {
    return static_cast<int>(
        std::count_if(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->WorkerMayRun(); }));
}

void Fleet::Collect(Instrument& inst) {
    // The observer merely sets `finished`; the result is taken here, once the controller is also
    // back in Idle, and not from inside the controller's own notification.
    if (!inst.Busy() || !inst.finished || inst.controller->updateState != Idle) return;
    UpdateController& c = *inst.controller;
    c.JoinWorkers();
    inst.endTick = p_.ticks->GetTickCount();
    const UpdateStatus& status = c.Status();
    if (status.outcome == UpdateOutcome::Updated) {
        inst.result = Instrument::Result::Updated;
        inst.verified = status.verified;
        // Back under a new path: the same instrument, not a newcomer.
        if (status.verified) settled.insert(IdentityOf(c.returned));
        // An unverified update leaves 0 as the version after it; a failed one below keeps a
        // version when the controller has one.
        inst.after = status.verified ? status.versionAfter : 0;
    } else {
        inst.result = Instrument::Result::Failed;
        inst.error = status.cause.empty() ? std::string(texts::kError) : status.cause;
        if (status.versionAfter != 0) inst.after = status.versionAfter;
    }
    inst.interrupted = c.stopRequest != StopNone;
    Finish(inst);
}

// Safe to reach twice for one instrument: `recorded` lets just the first call write. An endTick of
// 0 means not yet set, as for a failed query or a recovery that never began, and takes the present
// time. The state is looked up on the bus unless the update was verified.
void Fleet::Finish(Instrument& inst) {
    if (inst.recorded) return;
    inst.recorded = true;
    if (inst.endTick == 0) inst.endTick = p_.ticks->GetTickCount();
    inst.endedAt = p_.localTime ? p_.localTime() : GetLocalTimeNow();
    if (inst.result == Instrument::Result::Updated && inst.verified)
        inst.state = "application";
    else
        inst.state = StateAfter(*p_.bus, inst.device.location, inst.device.serial,
                                inst.started && (inst.controller->restartSent || inst.recovery));
    KeepInHistory(p_.historyFile, inst.Ended(), {p_.programName, kProgramVersion, manifest_.bundleVersion}, p_.log);
}

// Lets at most one instrument go per call: first updates whose files are pushed, in the order they
// were added, then the recovery queue. With A and B pushed and C queued, A is released, calls
// return early while A is in its bootloader phase, then B follows and C comes last. After an
// interrupt no more turns are given.
void Fleet::ReleaseTurn() {
    // One instrument at a time between its restart and its check: a new
    // bootloader (or a device back from its reset) can then only be its own.
    if (interrupts_ > 0) return;
    if (std::any_of(instruments_.begin(), instruments_.end(), [](const auto& i) { return i->InBootloaderPhase(); }))
        return;
    for (auto& inst : instruments_) {
        if (inst->Busy() && inst->controller->filesPushed) {
            inst->controller->ReleaseRestart();
            return;
        }
    }
    if (!recoveryQueue_.empty()) {
        Instrument* next = recoveryQueue_.front();
        recoveryQueue_.pop_front();
        StartRecovery(*next);
    }
}

void Fleet::RecordWaiting() { claims_.RecordPresent(ListDevices(*p_.bus, Bootloader)); }

// Outcomes are collected first, so that an instrument ending in this step frees its turn for the
// next one in the same step.
void Fleet::Step() {
    for (auto& inst : instruments_) Collect(*inst);
    if (takeTurns) ReleaseTurn();
}

void Fleet::RunUntil(const std::function<bool()>& done) {
    loop_.Run(
        [&] {
            // Stepping before the redraw and before `done` lets both see the outcomes just
            // collected.
            Step();
            if (onChange) onChange();
            return done();
        },
        [this] { return RunningWorkers(); });
}

void Fleet::RunUntilDone() {
    // A queued recovery is not started and so not busy; without the second test the run could end
    // before it had its turn.
    RunUntil([this] { return !AnyBusy() && recoveryQueue_.empty(); });
}

void Fleet::CatchingInterrupts(const std::function<void()>& body) {
    // The interrupt may come on any thread, so it is posted: Interrupt then touches the
    // instruments and the queue on the loop without a lock.
    if (p_.interrupts) p_.interrupts->Start([this] { loop_.Post([this] { Interrupt(); }); });
    body();
    if (p_.interrupts) p_.interrupts->Stop();
}

// The first press asks busy instruments to stop before their restart and fails every queued
// recovery; later presses ask for an immediate stop and find the queue already empty.
void Fleet::Interrupt() {
    ++interrupts_;
    const bool first = interrupts_ == 1;
    // Worked out before the queue is cleared below, so a run with just queued recoveries is not
    // announced as idle.
    if (onStop) {
        // Nothing under way (watch between instruments): it only ends.
        const bool idle = !AnyBusy() && recoveryQueue_.empty();
        onStop(interrupts_, idle    ? "stopping: no instrument is being updated"
                            : first ? "stopping: an instrument still copying files stops before its restart and "
                                      "keeps its old firmware; one restarting or in its bootloader is programmed to "
                                      "the end (Ctrl-C again to stop at once)"
                                    : "stopping at once, after the transfers under way");
    }
    if (p_.log) p_.log->Write(first ? "interrupted: stopping before the next restart" : "interrupted again: stopping at once");
    for (auto& inst : instruments_)
        if (inst->Busy()) inst->controller->RequestStop(first ? StopBeforeRestart : StopNow);
    if (!first) return;
    for (Instrument* queued : recoveryQueue_) {
        queued->queued = false;
        queued->result = Instrument::Result::Failed;  // a recovery that never began
        queued->error = "not begun: stopped by the user";
        queued->interrupted = true;
        Finish(*queued);
    }
    recoveryQueue_.clear();
}

bool Fleet::Release(std::unique_ptr<Instrument>& instrument) {
    if (!instrument->reported || instrument->WorkerMayRun() || instrument->Busy()) return false;
    // One left in its bootloader stays enrolled, so that the end of the
    // session names it as this run's, not as a stranger's.
    if (instrument->state && *instrument->state == "bootloader") return false;
    // The timer is keyed by this loop object and its callback points into it, so it must go before
    // the instrument is destroyed.
    loop_.KillTimer(instrument->loop.get(), kUpdateTimerId);
    return true;
}

}  // namespace galyx
