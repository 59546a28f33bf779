#pragma once
// The simulated instrument plugged into Wine as real USB devices: its
// application mode as a device of the vendor driver's interface class, its
// bootloader as a HID device, each a root node driven by an emulated driver
// (drivers/) that hands every transfer to this host. The instrument is
// sim::SimInstrument, the one model behind every emulation; the host only
// carries bytes and follows the instrument's presence on the bus: when it
// restarts, resets or leaves, the node of the identity it left is removed
// and the one it entered is plugged in, at the same location.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimInstrument.h"

namespace galyx::devices {

// Where the drivers' INF files are (Windows paths).
struct DriverFiles {
    std::wstring applicationInf;  // galyxusb.inf
    std::wstring bootloaderInf;   // galyxhid.inf
};

// How the instrument shows itself on the bus.
struct Identity {
    // The last part of the USB device node's instance ID in both modes: a
    // serial number ("GX0001") or one the system generates ("5&1f2e3d&0&3").
    std::wstring instance;
    // The USB port's location path; empty: the node has none.
    std::wstring locationPath;
    std::wstring locationInformation;  // "Port_#0003.Hub_#0001"; empty: none
};

// The locations of port `port` (1 to 9) of the first root hub, as Windows names them.
Identity PortIdentity(int port, const std::wstring& instance);

class EmulatedInstrument {
public:
    EmulatedInstrument(std::shared_ptr<sim::SimInstrument> instrument, Identity identity,
                       DriverFiles drivers);
    // Unplugs whatever is plugged in.
    ~EmulatedInstrument();
    EmulatedInstrument(const EmulatedInstrument&) = delete;
    EmulatedInstrument& operator=(const EmulatedInstrument&) = delete;

    // Plugs in the identity the instrument is in now and follows it from
    // then on. False with the reason in `error`.
    bool Start(std::string& error);
    // Unplugs and stops following.
    void Stop();

    // Every transfer of the application-mode device fails with `status`
    // (0: they work), as when another program holds it.
    void RefuseApplicationTransfers(LONG status);
    // The bootloader node stays off the bus even when the instrument is in
    // its bootloader (a bootloader that never comes, in the host's view).
    void KeepBootloaderAway();

    // Blocks until the instrument's identity `mode` has been plugged in `count`
    // times in all; false after `limitMs`.
    bool WaitForPlugs(sim::SimInstrument::Mode mode, int count, DWORD limitMs);
    int Plugs(sim::SimInstrument::Mode mode) const;
    // Blocks until nothing of the instrument is on the bus; false after `limitMs`.
    bool WaitUntilUnplugged(DWORD limitMs);
    // Blocks until the host has followed the instrument to where it is now
    // (a test whose clock jumps lets the host catch up after each move).
    bool Settle(DWORD limitMs);

    // Whatever the host could not do (plug, unplug, serve), in order.
    std::vector<std::string> Problems() const;
    // Every plug and unplug with the time it took, for a failed test to show.
    std::vector<std::string> Journal() const;

    sim::SimInstrument& Instrument() { return *instrument_; }
    const Identity& Ident() const { return identity_; }
    std::wstring ApplicationInstanceId() const;
    std::wstring BootloaderInstanceId() const;
    std::wstring BootloaderHidInstanceId() const;

private:
    class Server;
    void Follow();
    bool PlugMode(sim::SimInstrument::Mode mode, std::string& error);
    void UnplugCurrent();
    void Problem(const std::string& text);
    void Note(const std::string& text);

    std::shared_ptr<sim::SimInstrument> instrument_;
    Identity identity_;
    DriverFiles drivers_;
    HANDLE stop_ = nullptr;
    std::thread follower_;
    std::unique_ptr<Server> server_;
    sim::SimInstrument::Mode plugged_ = sim::SimInstrument::Mode::Absent;
    // What the follower last acted on (one try per enumeration).
    sim::SimInstrument::Mode followedMode_ = sim::SimInstrument::Mode::Absent;
    int followedGeneration_ = -1;
    int settledGeneration_ = -1;  // the enumeration whose plug or unplug is done
    std::atomic<LONG> refusal_{0};
    std::atomic<bool> keepBootloaderAway_{false};
    mutable std::mutex mutex_;
    HANDLE changed_ = nullptr;  // set whenever a plug count grows
    int applicationPlugs_ = 0;
    int bootloaderPlugs_ = 0;
    std::vector<std::string> problems_;
    std::vector<std::string> journal_;
};

}  // namespace galyx::devices
