#pragma once
// A scripted far end for the command channel: records every write, answers
// through a responder, and logs handle events into a shared journal so tests
// can check the order of wire and window events.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "usb/CommandChannel.h"
#include "usb/DeviceBus.h"

namespace galyx::testing {

using Bytes = std::vector<std::uint8_t>;

struct ScriptedLink {
    // Returns the answer to queue for a request, or nullopt for none.
    std::function<std::optional<Bytes>(const Bytes&)> responder;
    std::vector<Bytes> writes;
    int reads = 0;
    std::deque<Bytes> pending;
    std::vector<std::string>* journal = nullptr;

    void Log(const std::string& what) {
        if (journal) journal->push_back(what);
    }
};

class ScriptedHandle final : public IDeviceHandle {
public:
    ScriptedHandle(std::shared_ptr<ScriptedLink> link, std::string role)
        : link_(std::move(link)), role_(role) {}
    ~ScriptedHandle() override { link_->Log("close " + role_); }

    TransferResult Write(const std::uint8_t* data, std::size_t length, std::uint32_t) override {
        Bytes request(data, data + length);
        link_->writes.push_back(request);
        link_->Log("write " + std::to_string(length));
        if (link_->responder) {
            if (auto answer = link_->responder(request)) link_->pending.push_back(*answer);
        }
        return {TransferStatus::Completed, length};
    }
    TransferResult Read(std::uint8_t* data, std::size_t length, std::uint32_t) override {
        ++link_->reads;
        link_->Log("read " + std::to_string(length));
        if (link_->pending.empty()) return {TransferStatus::TimedOut, 0};
        Bytes answer = link_->pending.front();
        link_->pending.pop_front();
        const std::size_t n = std::min(length, answer.size());
        std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n), data);
        return {TransferStatus::Completed, n};
    }
    void Cancel() override {}

private:
    std::shared_ptr<ScriptedLink> link_;
    std::string role_;
};

// Opens `channel` onto a fresh scripted link.
inline std::shared_ptr<ScriptedLink> OpenScriptedChannel(CommandChannel& channel) {
    auto link = std::make_shared<ScriptedLink>();
    channel.writeHandle = std::make_unique<ScriptedHandle>(link, "write");
    channel.readHandle = std::make_unique<ScriptedHandle>(link, "read");
    return link;
}

}  // namespace galyx::testing
