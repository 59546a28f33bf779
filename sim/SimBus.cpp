/*
 * Puts simulated instruments behind the device-bus interface, so callers list, open, write and
 * read them like real USB devices. A write goes straight to the instrument, and its answer is
 * queued on an endpoint shared by that instrument's handles, where a read on another handle
 * collects it once its tick has come. Every handle remembers the instrument's generation at
 * opening and reports Gone when that number changes. The bus mutex guards the device lists, while
 * each endpoint's mutex guards its queue, its exclusive opens and the cancel counts of its
 * handles.
 */
#include "sim/SimBus.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>

namespace galyx::sim {
namespace {

constexpr const char* kPathPrefix = "sim:";
// Begins with the ordinary prefix too, but ParseIndex rejects the letters after it, so a listed
// foreign device cannot be opened.
constexpr const char* kForeignPathPrefix = "sim:foreign:";
constexpr const char* kPipeSuffix = kApplicationModeIdentity.pipeSuffix;

// An answer waiting on the instrument's IN side, from the enumeration that made it.
struct QueuedAnswer {
    std::vector<std::uint8_t> bytes;
    // Earliest tick at which Read may hand the answer out.
    std::uint32_t readyTick = 0;
    int generation = 0;
};

// One instrument's side of the bus: what it has answered and not yet been read,
// and which enumeration holds the exclusive opens.
struct SimEndpoint {
    std::mutex mutex;
    std::condition_variable wake;  // an answer arrived or a handle was cancelled
    std::deque<QueuedAnswer> answers;
    // Holding a generation instead of a flag means a handle left over from an earlier enumeration
    // does not block a new open.
    int exclusiveWriter = -1;  // generation of the open exclusive write handle, -1 none
    int exclusiveReader = -1;
};

// The signed difference keeps the test right when the tick counter wraps: now 5 against readyTick
// 0xFFFFFFF0 gives 21, so it is ready. The two must lie less than 2^31 ticks apart.
bool Ready(std::uint32_t now, std::uint32_t readyTick) {
    return static_cast<std::int32_t>(now - readyTick) >= 0;
}

class SimHandle final : public IDeviceHandle {
public:
    // The handle shares ownership of instrument and endpoint, so both outlive a Replace on the
    // bus; the clock is only referenced and must outlive the handle. The latency is shared too, so
    // a later change reaches handles already open.
    SimHandle(ISimClock& clock, std::shared_ptr<SimInstrument> instrument,
              std::shared_ptr<SimEndpoint> endpoint, OpenAccess access, OpenShare share, int generation,
              std::shared_ptr<std::atomic<std::uint32_t>> latency)
        : latency_(std::move(latency)),
          clock_(clock),
          instrument_(std::move(instrument)),
          endpoint_(std::move(endpoint)),
          access_(access),
          share_(share),
          generation_(generation) {}

    ~SimHandle() override {
        if (share_ != OpenShare::Exclusive) return;
        std::lock_guard lock(endpoint_->mutex);
        int& owner = access_ == OpenAccess::Write ? endpoint_->exclusiveWriter : endpoint_->exclusiveReader;
        // A newer handle may have claimed the slot after a re-enumeration, so only this handle's
        // own mark is cleared.
        if (owner == generation_) owner = -1;
    }

    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t /*timeoutMs*/) override {
        if (access_ != OpenAccess::Write) return {TransferStatus::Failed, 0};
        // The latency passes before the generation is checked, so an instrument that re-enumerates
        // meanwhile yields Gone and does not get the data.
        if (const std::uint32_t latency = latency_->load()) clock_.Wait(latency);
        if (instrument_->Generation() != generation_) return {TransferStatus::Gone, 0};
        QueuedAnswer queued;
        queued.generation = generation_;
        // Exclusive handles talk to the application, whose answers are ready at once; shared ones
        // talk to the bootloader, which sets its own ready tick.
        if (share_ == OpenShare::Exclusive) {
            auto answer = instrument_->HandleAppRequest(data, length);
            // Having no answer is still a completed write; a reader then simply runs into its time
            // limit.
            if (!answer) return {TransferStatus::Completed, length};
            queued.bytes = std::move(*answer);
            queued.readyTick = clock_.GetTickCount();
        } else {
            auto answer = instrument_->HandleBootloaderReport(data, length);
            if (!answer) return {TransferStatus::Completed, length};
            queued.bytes = std::move(answer->report);
            queued.readyTick = answer->readyTick;
        }
        {
            std::lock_guard lock(endpoint_->mutex);
            endpoint_->answers.push_back(std::move(queued));
        }
        endpoint_->wake.notify_all();
        return {TransferStatus::Completed, length};
    }

    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        if (access_ != OpenAccess::Read) return {TransferStatus::Failed, 0};
        const std::uint32_t start = clock_.GetTickCount();
        std::unique_lock lock(endpoint_->mutex);
        // Only a Cancel that arrives during this Read ends it; earlier ones are already in the
        // count.
        const int cancelsAtStart = cancels_;
        auto& answers = endpoint_->answers;
        for (;;) {
            if (instrument_->Generation() != generation_) return {TransferStatus::Gone, 0};
            if (cancels_ != cancelsAtStart) return {TransferStatus::Cancelled, 0};
            // Answers of an earlier enumeration went with it.
            std::erase_if(answers, [&](const QueuedAnswer& a) { return a.generation != generation_; });
            const std::uint32_t now = clock_.GetTickCount();
            // Only the front answer is considered, so answers leave in the order they were queued
            // even if a later one is ready sooner.
            if (!answers.empty() && Ready(now, answers.front().readyTick)) {
                const std::vector<std::uint8_t> answer = std::move(answers.front().bytes);
                answers.pop_front();
                // A packet larger than the buffer is an overflow: the system reports an error.
                if (answer.size() > length) {
                    // The buffer gets the first `length` bytes, but the answer has already left
                    // the queue and its remainder is lost.
                    std::memcpy(data, answer.data(), length);
                    return {TransferStatus::Failed, 0};
                }
                std::memcpy(data, answer.data(), answer.size());
                return {TransferStatus::Completed, answer.size()};
            }
            const std::uint32_t elapsed = now - start;
            // Tested after the queue, so an answer due exactly at the limit is still delivered,
            // and a limit of 0 makes one check without waiting.
            if (elapsed >= timeoutMs) return {TransferStatus::TimedOut, 0};
            std::uint32_t waitMs = timeoutMs - elapsed;
            // Sleeps no longer than until the front answer is due: with 100 ms left and an answer
            // due in 30, it waits 30. The loop then checks everything again, so an early wake does
            // no harm.
            if (!answers.empty()) waitMs = std::min(waitMs, answers.front().readyTick - now);
            clock_.WaitOrWake(waitMs, lock, endpoint_->wake);
        }
    }

    void Cancel() override {
        {
            // Counting under the lock keeps a cancel from slipping between Read's check and its
            // wait on the condition variable.
            std::lock_guard lock(endpoint_->mutex);
            ++cancels_;
        }
        endpoint_->wake.notify_all();
    }

private:
    std::shared_ptr<std::atomic<std::uint32_t>> latency_;
    ISimClock& clock_;
    std::shared_ptr<SimInstrument> instrument_;
    std::shared_ptr<SimEndpoint> endpoint_;
    OpenAccess access_;
    OpenShare share_;
    int generation_;
    int cancels_ = 0;  // guarded by the endpoint's mutex
};

// "sim:N" (and "sim:N\MCHP_EP1" when `pipe`) -> N; -1 when it is no instrument's path.
int ParseIndex(const std::string& path, bool pipe) {
    std::string rest = path;
    const std::size_t prefix = std::strlen(kPathPrefix);
    if (rest.compare(0, prefix, kPathPrefix) != 0) return -1;
    rest.erase(0, prefix);
    const std::size_t suffix = std::strlen(kPipeSuffix);
    // The suffix is optional for a pipe path; when `pipe` is false it stays in place and fails the
    // digit test below.
    if (pipe && rest.size() > suffix && rest.compare(rest.size() - suffix, suffix, kPipeSuffix) == 0) {
        rest.resize(rest.size() - suffix);
    }
    // Six digits at most keep std::stoi within int, so it cannot throw here.
    if (rest.empty() || rest.size() > 6 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return -1;
    }
    return std::stoi(rest);
}

}  // namespace

struct SimBus::Endpoint : SimEndpoint {};

SimBus::SimBus(ISimClock& clock) : clock_(clock) {}

// Instruments and endpoints grow together and are never removed, so an index stays valid for the
// life of the bus. The pointer must not be null, as listing and opening dereference it.
int SimBus::Plug(std::shared_ptr<SimInstrument> instrument) {
    std::lock_guard lock(mutex_);
    const int index = static_cast<int>(instruments_.size());
    instruments_.push_back(std::move(instrument));
    endpoints_.push_back(std::make_shared<Endpoint>());
    plugOrder_.emplace_back(false, index);
    return index;
}

std::shared_ptr<SimInstrument> SimBus::Instrument(int index) {
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= instruments_.size()) return nullptr;
    return instruments_[static_cast<std::size_t>(index)];
}

bool SimBus::Replace(int index, std::shared_ptr<SimInstrument> instrument) {
    std::lock_guard lock(mutex_);
    if (!instrument || index < 0 || static_cast<std::size_t>(index) >= instruments_.size()) return false;
    instruments_[static_cast<std::size_t>(index)] = std::move(instrument);
    // A fresh endpoint drops the old answers and exclusive marks. Handles already open keep the
    // old instrument and its queue.
    endpoints_[static_cast<std::size_t>(index)] = std::make_shared<Endpoint>();
    return true;
}

void SimBus::PlugForeign(DeviceKind kind, std::string hardwareId) {
    std::lock_guard lock(mutex_);
    // Foreign devices are numbered separately from instruments, so the first is 0 whatever was
    // plugged before it.
    plugOrder_.emplace_back(true, static_cast<int>(foreign_.size()));
    foreign_.emplace_back(kind, std::move(hardwareId));
}

void SimBus::SetExchangeLatency(std::uint32_t ms) { latency_->store(ms); }

void SimBus::ReportNoLocations() {
    std::lock_guard lock(mutex_);
    noLocations_ = true;
}

void SimBus::MakeUnusable(std::string reason) {
    std::lock_guard lock(mutex_);
    // An empty reason leaves the bus usable, since ListDevices tests for emptiness.
    unusable_ = std::move(reason);
}

std::string SimBus::UnusableReason() {
    std::lock_guard lock(mutex_);
    return unusable_;
}

void SimBus::FailNextListing() {
    std::lock_guard lock(mutex_);
    failNext_ = true;
}

// False means the listing failed, true with an empty `out` that nothing was found; `out` is
// cleared in both cases.
bool SimBus::ListDevices(DeviceKind kind, std::vector<BusDevice>& out) {
    std::lock_guard lock(mutex_);
    out.clear();
    if (failNext_) {
        // The failure is used up by one call, whichever kind was asked for.
        failNext_ = false;
        return false;
    }
    if (!unusable_.empty()) return true;  // nothing can be seen
    const SimInstrument::Mode wanted =
        kind == ApplicationMode ? SimInstrument::Mode::Application : SimInstrument::Mode::Bootloader;
    for (const auto& [foreign, index] : plugOrder_) {
        const std::size_t i = static_cast<std::size_t>(index);
        // Instrument N at port N+1 of bus 1 in both of its modes, as the Linux
        // backend names ports; devices of other makers on bus 2.
        const std::string location =
            noLocations_ ? std::string() : (foreign ? "usb 2-" : "usb 1-") + std::to_string(index + 1);
        if (foreign) {
            if (foreign_[i].first != kind) continue;
            out.push_back({foreign_[i].second, location, kForeignPathPrefix + std::to_string(index), {}});
            continue;
        }
        SimInstrument& instrument = *instruments_[i];
        // An instrument appears only under the kind matching its current mode, with the same path
        // and location in both.
        if (instrument.CurrentMode() != wanted) continue;
        const std::string& configured = instrument.Config().location;
        out.push_back({kind == ApplicationMode ? kApplicationHardwareId : kBootloaderHardwareId,
                       configured.empty() || noLocations_ ? location : configured,
                       kPathPrefix + std::to_string(index), instrument.Config().serial});
    }
    return true;
}

std::unique_ptr<IDeviceHandle> SimBus::Open(const std::string& path, OpenAccess access, OpenShare share,
                                            OpenError* error) {
    OpenError unused;
    // Gives the code below one place to store the reason, whether or not the caller passed
    // `error`.
    OpenError& why = error ? *error : unused;
    why = {};
    const OpenError gone{OpenFailure::NotFound, {}};
    const bool exclusive = share == OpenShare::Exclusive;
    const int index = ParseIndex(path, exclusive);
    std::shared_ptr<SimInstrument> instrument;
    std::shared_ptr<Endpoint> endpoint;
    {
        // Both pointers are taken under one lock, so a concurrent Replace cannot pair an old
        // instrument with a new endpoint.
        std::lock_guard lock(mutex_);
        if (index < 0 || static_cast<std::size_t>(index) >= instruments_.size()) {
            why = gone;
            return nullptr;
        }
        instrument = instruments_[static_cast<std::size_t>(index)];
        endpoint = endpoints_[static_cast<std::size_t>(index)];
    }
    // Application mode is opened without sharing, the bootloader's HID interface shared.
    const SimInstrument::Mode wanted =
        exclusive ? SimInstrument::Mode::Application : SimInstrument::Mode::Bootloader;
    if (instrument->CurrentMode() != wanted) {
        why = gone;
        return nullptr;
    }
    if (instrument->Config().openFailure != OpenFailure::None) {
        why = {instrument->Config().openFailure, instrument->Config().openFailureText};
        return nullptr;
    }
    // Read once, so the exclusive mark and the handle carry the same number and the destructor can
    // recognise its own mark.
    const int generation = instrument->Generation();
    if (exclusive) {
        std::lock_guard lock(endpoint->mutex);
        // Reading and writing have separate slots: one exclusive handle of each may be open at
        // once, and a second of the same kind is Busy.
        int& owner = access == OpenAccess::Write ? endpoint->exclusiveWriter : endpoint->exclusiveReader;
        if (owner == generation) {
            why = {OpenFailure::Busy, {}};
            return nullptr;
        }
        owner = generation;
    }
    return std::make_unique<SimHandle>(clock_, std::move(instrument), std::move(endpoint), access, share,
                                       generation, latency_);
}

}  // namespace galyx::sim
