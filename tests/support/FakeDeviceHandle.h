#pragma once
// A scriptable device for channel tests: each Write and Read takes the next
// scripted step of its direction and records what the caller passed.
//
//   auto device = std::make_shared<galyx::test::FakeDevice>();
//   device->AnswerRead({0x44, 4, 0x3E, 0x01});
//   channel.writeHandle = device->MakeHandle();
//   channel.readHandle = device->MakeHandle();
//
// With no step scripted a write completes with every byte and a read times out.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/DeviceBus.h"

namespace galyx::test {

// One scripted transfer. For a write, `bytes` (when set) is the count
// reported; for a read, `data` is what the device delivers.
struct FakeStep {
    TransferStatus status = TransferStatus::Completed;
    std::vector<std::uint8_t> data;  // read: bytes stored into the caller's buffer
    bool countGiven = false;         // the count reported is `bytes`, not the natural one
    std::size_t bytes = 0;
};

class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
public:
    // --- writes ---
    void CompleteWrite() { PushWrite({}); }
    void ShortWrite(std::size_t bytes) { PushWrite({TransferStatus::Completed, {}, true, bytes}); }
    void FailWrite(TransferStatus status = TransferStatus::Failed) { PushWrite({status, {}, true, 0}); }

    // --- reads ---
    // The device sends `answer`: the whole answer when it fits (a shorter
    // answer completes short); a longer one fills the buffer and fails, as an
    // overflow does.
    void AnswerRead(std::vector<std::uint8_t> answer) {
        PushRead({TransferStatus::Completed, std::move(answer)});
    }
    // Completes with exactly `bytes` reported and `data` stored, whatever was asked.
    void CompleteRead(std::vector<std::uint8_t> data, std::size_t bytes) {
        PushRead({TransferStatus::Completed, std::move(data), true, bytes});
    }
    void FailRead(TransferStatus status = TransferStatus::Failed) { PushRead({status, {}, true, 0}); }
    void TimeOutRead() { FailRead(TransferStatus::TimedOut); }

    // Both handles act as the device having gone from now on.
    void Unplug() {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }

    std::unique_ptr<IDeviceHandle> MakeHandle();

    // --- what happened ---
    std::vector<std::vector<std::uint8_t>> Written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<std::size_t> ReadLengths() {
        std::lock_guard lock(mutex_);
        return readLengths_;
    }
    std::vector<std::uint32_t> Timeouts() {
        std::lock_guard lock(mutex_);
        return timeouts_;
    }
    int Cancels() {
        std::lock_guard lock(mutex_);
        return cancels_;
    }
    int OpenHandles() {
        std::lock_guard lock(mutex_);
        return openHandles_;
    }
    std::size_t PendingWrites() {
        std::lock_guard lock(mutex_);
        return writes_.size();
    }
    std::size_t PendingReads() {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }

private:
    friend class FakeDeviceHandle;

    void PushWrite(FakeStep step) {
        std::lock_guard lock(mutex_);
        writes_.push_back(std::move(step));
    }
    void PushRead(FakeStep step) {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(step));
    }

    TransferResult DoWrite(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
        std::lock_guard lock(mutex_);
        written_.emplace_back(data, data + length);
        timeouts_.push_back(timeoutMs);
        if (gone_) return {TransferStatus::Gone, 0};
        if (writes_.empty()) return {TransferStatus::Completed, length};
        FakeStep step = std::move(writes_.front());
        writes_.pop_front();
        return {step.status, step.countGiven ? step.bytes : length};
    }

    TransferResult DoRead(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) {
        std::lock_guard lock(mutex_);
        readLengths_.push_back(length);
        timeouts_.push_back(timeoutMs);
        if (gone_) return {TransferStatus::Gone, 0};
        if (reads_.empty()) return {TransferStatus::TimedOut, 0};
        FakeStep step = std::move(reads_.front());
        reads_.pop_front();
        const std::size_t stored = std::min(step.data.size(), length);
        if (stored) std::memcpy(data, step.data.data(), stored);
        if (step.countGiven) return {step.status, step.bytes};
        if (step.status == TransferStatus::Completed && step.data.size() > length) {
            return {TransferStatus::Failed, 0};
        }
        return {step.status, stored};
    }

    std::mutex mutex_;
    std::deque<FakeStep> writes_;
    std::deque<FakeStep> reads_;
    std::vector<std::vector<std::uint8_t>> written_;
    std::vector<std::size_t> readLengths_;
    std::vector<std::uint32_t> timeouts_;
    int cancels_ = 0;
    int openHandles_ = 0;
    bool gone_ = false;
};

// One open direction of a FakeDevice; the device outlives it.
class FakeDeviceHandle final : public IDeviceHandle {
public:
    explicit FakeDeviceHandle(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {
        std::lock_guard lock(device_->mutex_);
        ++device_->openHandles_;
    }
    ~FakeDeviceHandle() override {
        std::lock_guard lock(device_->mutex_);
        --device_->openHandles_;
    }
    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        return device_->DoWrite(data, length, timeoutMs);
    }
    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs) override {
        return device_->DoRead(data, length, timeoutMs);
    }
    void Cancel() override {
        std::lock_guard lock(device_->mutex_);
        ++device_->cancels_;
    }

private:
    std::shared_ptr<FakeDevice> device_;
};

inline std::unique_ptr<IDeviceHandle> FakeDevice::MakeHandle() {
    return std::make_unique<FakeDeviceHandle>(shared_from_this());
}

}  // namespace galyx::test
