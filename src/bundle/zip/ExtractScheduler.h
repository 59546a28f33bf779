#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bundle/ExtractArena.h"
#include "bundle/Inflate.h"
#include "bundle/NewFile.h"
#include "bundle/zip/EntryCheck.h"
#include "bundle/zip/EntryPlan.h"

// The extractor's threads. Helpers inflate and check the entries checked in
// memory ahead of the caller's thread, within a memory budget, and write the
// files it has just created; the caller's thread takes each result in entry
// order and makes every decision about the disk itself (EntryPlacer).
namespace galyx::zip {

class ExtractScheduler {
public:
    // `threads` counts the caller's thread (1: no helpers); more than useful are not started.
    ExtractScheduler(const std::vector<PlannedEntry>& entries, unsigned threads);
    ~ExtractScheduler();
    ExtractScheduler(const ExtractScheduler&) = delete;
    ExtractScheduler& operator=(const ExtractScheduler&) = delete;

    // The checked contents of entry i; the caller's thread checks it itself
    // when no helper has begun it.
    Checked& AwaitChecked(std::size_t i);
    // Drops entry i's checked contents and their memory.
    void Release(std::size_t i);
    // Writes entry i's checked contents into `file` (created new for it) and
    // closes it, on a helper when there is one; its memory goes back after.
    void QueueWrite(std::size_t i, NewFile file);
    // Waits for every write begun so far; returns the entries whose write failed.
    std::vector<std::size_t> AwaitWrites();
    // Ends the helpers (also done on destruction).
    void Stop();

private:
    struct Slot {
        bool taken = false;
        bool done = false;
        std::uint8_t* room = nullptr;  // from the arena, until the entry is written or dropped
        Checked checked;
    };

    struct WriteTask {
        std::size_t index = 0;
        NewFile file;
    };

    static std::size_t ArenaSize(const std::vector<PlannedEntry>& entries);
    void StartWorkers(unsigned threads);
    bool TakeCheck(std::size_t& i);
    void GiveBack(std::size_t i);
    void CheckAndStore(std::size_t i, WholeInflater& inflater, std::unique_lock<std::mutex>& lock);
    bool CheckWanted() const;
    void WakeIdleWorker(bool callerWaits = false);
    void WriteOldest(std::unique_lock<std::mutex>& lock);
    void Work(WholeInflater& inflater);
    void FinishWrite(std::size_t i, bool ok);

    const std::vector<PlannedEntry>& entries_;
    WholeInflater inflater_;  // the caller's thread's

    std::mutex m_;
    std::condition_variable workersWake_;
    std::condition_variable callerWake_;
    std::vector<std::size_t> checkOrder_;  // in-memory entries, in entry order
    std::size_t nextCheck_ = 0;            // position in checkOrder_ of the next to check
    std::size_t consumedChecks_ = 0;       // checked entries the caller's thread has taken
    ExtractArena arena_;                   // memory of checks begun and writes not yet done
    std::vector<Slot> slots_;
    std::deque<WriteTask> writes_;
    std::size_t pendingWrites_ = 0;
    std::vector<std::size_t> failedWrites_;
    bool stopping_ = false;
    std::size_t idleWorkers_ = 0;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t callerAwaits_ = kNobody;  // the entry the caller's thread waits for
    bool callerInBarrier_ = false;
    std::vector<std::unique_ptr<WholeInflater>> workerInflaters_;
    std::vector<std::thread> workers_;
};

}  // namespace galyx::zip
