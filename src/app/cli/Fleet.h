#pragma once
// The instruments of one console run: each with its own controller on the
// run's one loop, the turns they take between restart and check where
// locations do not tell them apart, and stopping them.
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/InstrumentClaims.h"
#include "app/cli/ConsoleUpdater.h"
#include "app/cli/Instrument.h"
#include "app/console/ConsoleLoop.h"
#include "common/BundleManifest.h"

namespace galyx {

class Fleet {
public:
    Fleet(const CliPlatform& platform, const BundleManifest& manifest);

    // Told on the loop whenever an instrument's phase, progress or outcome changed.
    std::function<void()> onChange;
    // Told of each stop request (the how-manyth), with the words that say what it does now.
    std::function<void(int interrupts, const std::string& notice)> onStop;

    Instrument& Add(const FoundDevice& device);
    // Opens and asks the instrument for its version; false with the result set when it cannot be used.
    bool Query(Instrument& instrument);
    // An instrument that needs the update; its restart is held while restarts take turns.
    void Start(Instrument& instrument);
    // A device waiting in its bootloader is programmed (now, or at its turn when queued).
    void StartRecovery(Instrument& instrument);
    void Queue(Instrument& instrument);
    // Bootloader phases one at a time (locations do not tell the instruments apart).
    bool takeTurns = false;

    // The run begins: what waits in its bootloader now is no instrument's of this run.
    void RecordWaiting();
    // After every task and tick: collect outcomes, release the next turn.
    void Step();
    bool AnyBusy() const;
    // Runs the loop, a step and a redraw after every task and tick, until `done`.
    void RunUntil(const std::function<bool()>& done);
    // Until no instrument is busy and none waits for its turn.
    void RunUntilDone();
    // Runs `body` with Ctrl-C handled: each press is taken on the loop.
    void CatchingInterrupts(const std::function<void()>& body);
    int Interrupts() const { return interrupts_; }
    // Instruments that have ended and been reported may leave (watch): true when it went.
    bool Release(std::unique_ptr<Instrument>& instrument);

    ConsoleLoop& Loop() { return loop_; }
    InstrumentClaims& Claims() { return claims_; }
    std::vector<std::unique_ptr<Instrument>>& Instruments() { return instruments_; }
    const std::vector<std::unique_ptr<Instrument>>& Instruments() const { return instruments_; }
    // watch: the identities handled and still present.
    std::set<std::string> settled;

    // Its result is final: when it ended, where it is now, and its record in the history.
    void Finish(Instrument& instrument);

private:
    void Collect(Instrument& instrument);
    void ReleaseTurn();
    void Interrupt();
    int RunningWorkers() const;

    const CliPlatform& p_;
    const BundleManifest& manifest_;
    ConsoleLoop loop_;
    InstrumentClaims claims_;  // outlives the instruments, whose controllers are enrolled in it
    std::vector<std::unique_ptr<Instrument>> instruments_;
    std::deque<Instrument*> recoveryQueue_;  // recoveries taking turns, not yet begun
    int interrupts_ = 0;
};

}  // namespace galyx
