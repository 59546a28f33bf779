#include "bundle/zip/ExtractScheduler.h"

#include <algorithm>
#include <new>
#include <system_error>


namespace galyx::zip {
namespace {

// Inflated bytes held at once, checked and waiting to be written.
constexpr std::size_t kMemoryBudget = 16u << 20;
static_assert(kMemoryBudget > kMaxInMemoryEntry, "every entry checked in memory must fit");
// Fewer entries than this per extra thread are not worth starting it for.
constexpr std::size_t kEntriesPerThread = 4;
// Files created and waiting to be written before an idle worker is woken.
constexpr std::size_t kWriteBatch = 8;
// Files waiting to be written, every worker busy, before the caller's thread
// writes one itself.
constexpr std::size_t kWriteBacklog = 2 * kWriteBatch;
// Entries checked ahead of the caller's thread at most.
constexpr std::size_t kCheckLookahead = 16;
// More threads than this are never started, whatever the caller asks for.
constexpr unsigned kThreadLimit = 64;

}  // namespace

ExtractScheduler::ExtractScheduler(const std::vector<PlannedEntry>& entries, unsigned threads)
    : entries_(entries), arena_(ArenaSize(entries), entries.size()), slots_(entries.size()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].refused && !entries_[i].folder && entries_[i].inMemory) checkOrder_.push_back(i);
    StartWorkers(threads);
}

ExtractScheduler::~ExtractScheduler() { Stop(); }

// As much memory as the entries checked in memory need together, at most the budget.
std::size_t ExtractScheduler::ArenaSize(const std::vector<PlannedEntry>& entries) {
    std::size_t total = 0;
    for (const PlannedEntry& p : entries)
        if (!p.refused && !p.folder && p.inMemory) total = std::min(kMemoryBudget, total + p.cost);
    return total;
}

void ExtractScheduler::StartWorkers(unsigned threads) {
    threads = std::min(threads, kThreadLimit);
    const std::size_t useful = checkOrder_.size() / kEntriesPerThread;
    const std::size_t workers = std::min<std::size_t>(threads - 1, useful);
    // Each worker's inflater is made here, so that its memory comes from
    // this thread's heap.
    workerInflaters_.reserve(workers);
    for (std::size_t n = 0; n < workers; ++n) workerInflaters_.push_back(std::make_unique<WholeInflater>());
    workers_.reserve(workers);
    for (std::size_t n = 0; n < workers; ++n) {
        try {
            workers_.emplace_back([this, n] { Work(*workerInflaters_[n]); });
        } catch (const std::system_error&) {
            break;  // fewer threads, the same result
        }
    }
}

void ExtractScheduler::Stop() {
    {
        const std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    workersWake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

// Under the lock: claims the next entry in line and the memory it needs,
// when there is such an entry and the memory is free.
bool ExtractScheduler::TakeCheck(std::size_t& i) {
    if (stopping_ || nextCheck_ >= checkOrder_.size()) return false;
    const std::size_t next = checkOrder_[nextCheck_];
    std::uint8_t* room = nullptr;
    if (entries_[next].cost > 0 && !(room = arena_.Take(entries_[next].cost))) return false;
    ++nextCheck_;
    i = next;
    slots_[i].taken = true;
    slots_[i].room = room;
    return true;
}

// Under the lock: entry i's memory goes back to the arena.
void ExtractScheduler::GiveBack(std::size_t i) {
    if (slots_[i].room) arena_.Give(slots_[i].room);
    slots_[i].room = nullptr;
    slots_[i].checked.bytes = {};
}

// Checks entry i (the lock not held) and files the result under the lock.
void ExtractScheduler::CheckAndStore(std::size_t i, WholeInflater& inflater,
                                     std::unique_lock<std::mutex>& lock) {
    std::uint8_t* const room = slots_[i].room;
    lock.unlock();
    Checked c;
    try {
        c = CheckInMemory(entries_[i], inflater, room);
    } catch (const std::bad_alloc&) {
        c = Checked{};
        c.why = "out of memory";
    }
    lock.lock();
    slots_[i].checked = std::move(c);
    slots_[i].done = true;
    if (slots_[i].checked.why) GiveBack(i);  // a failed check holds nothing
    if (callerAwaits_ == i) callerWake_.notify_one();
}

// Under the lock: whether a check is there to be taken and wanted now.
bool ExtractScheduler::CheckWanted() const {
    return !stopping_ && nextCheck_ < checkOrder_.size() && nextCheck_ - consumedChecks_ < kCheckLookahead;
}

// Under the lock: one idle worker more is woken when there is work it
// could take: a check, a batch of writes, or any write once the caller's
// thread is about to wait. Waking a thread costs about as much as writing
// a small file, so writes are not handed over one at a time, and a
// finished task never wakes them all.
void ExtractScheduler::WakeIdleWorker(bool callerWaits) {
    if (idleWorkers_ == 0) return;
    if (CheckWanted() || writes_.size() >= kWriteBatch || (callerWaits && !writes_.empty()))
        workersWake_.notify_one();
}

// Under the lock: does the oldest queued write (the lock is let go
// meanwhile).
void ExtractScheduler::WriteOldest(std::unique_lock<std::mutex>& lock) {
    WriteTask task = std::move(writes_.front());
    writes_.pop_front();
    WakeIdleWorker();
    const std::span<const std::uint8_t> bytes = slots_[task.index].checked.bytes;
    lock.unlock();
    const bool written = task.file.Write(bytes);
    const bool closed = task.file.Close();
    lock.lock();
    FinishWrite(task.index, written && closed);
}

void ExtractScheduler::Work(WholeInflater& inflater) {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        std::size_t i = 0;
        // Checks while fewer than kCheckLookahead wait for the caller's
        // thread, then writes. Checking further ahead would not make the
        // caller faster and would only hold more memory.
        if (CheckWanted() && TakeCheck(i)) {
            WakeIdleWorker();
            CheckAndStore(i, inflater, lock);
            continue;
        }
        if (!writes_.empty()) {
            WriteOldest(lock);
            continue;
        }
        if (stopping_) return;
        ++idleWorkers_;
        workersWake_.wait(lock);
        --idleWorkers_;
    }
}

// The checked contents of entry i; the caller's thread checks it itself
// when no worker has begun it.
Checked& ExtractScheduler::AwaitChecked(std::size_t i) {
    std::unique_lock<std::mutex> lock(m_);
    while (!slots_[i].done) {
        std::size_t next = 0;
        if (!slots_[i].taken && nextCheck_ < checkOrder_.size() && checkOrder_[nextCheck_] == i &&
            TakeCheck(next)) {
            CheckAndStore(next, inflater_, lock);
            continue;
        }
        callerAwaits_ = i;
        WakeIdleWorker(true);
        callerWake_.wait(lock);
        callerAwaits_ = kNobody;
    }
    ++consumedChecks_;
    return slots_[i].checked;
}

// Drops entry i's checked contents and their memory.
void ExtractScheduler::Release(std::size_t i) {
    const std::lock_guard<std::mutex> lock(m_);
    GiveBack(i);
    WakeIdleWorker();
}

// Under the lock: a write has ended; its memory may let a check begin.
void ExtractScheduler::FinishWrite(std::size_t i, bool ok) {
    GiveBack(i);
    if (!ok) failedWrites_.push_back(i);
    --pendingWrites_;
    if (pendingWrites_ == 0 && callerInBarrier_) callerWake_.notify_one();
    WakeIdleWorker();
}

void ExtractScheduler::QueueWrite(std::size_t i, NewFile file) {
    if (workers_.empty()) {
        const bool written = file.Write(slots_[i].checked.bytes);
        const bool closed = file.Close();
        const std::lock_guard<std::mutex> lock(m_);
        ++pendingWrites_;
        FinishWrite(i, written && closed);
        return;
    }
    std::unique_lock<std::mutex> lock(m_);
    writes_.push_back(WriteTask{i, std::move(file)});
    ++pendingWrites_;
    WakeIdleWorker();
    // Every worker busy and writes piling up: the caller's thread takes
    // one, so that none are left for the end.
    if (idleWorkers_ == 0 && writes_.size() > kWriteBacklog) WriteOldest(lock);
}

// Taken before any decision that a file being written could change: until
// then no other entry touches the name of such a file.
std::vector<std::size_t> ExtractScheduler::AwaitWrites() {
    std::vector<std::size_t> failed;
    std::unique_lock<std::mutex> lock(m_);
    callerInBarrier_ = true;
    WakeIdleWorker(true);
    callerWake_.wait(lock, [this] { return pendingWrites_ == 0; });
    callerInBarrier_ = false;
    failed.swap(failedWrites_);
    return failed;
}

}  // namespace galyx::zip
