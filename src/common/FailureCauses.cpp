/*
 * Builds the sentences for a failed update from fixed text and the caller's details. The functions
 * keep no state and check nothing: the caller decides which cause applies. Texts passed as `how`
 * or `reason` land inside a sentence, so they should come without a closing full stop, which is
 * added here. Quoted, Hex and VersionText give file names, addresses and versions one form across
 * the messages.
 */
#include "common/FailureCauses.h"

#include <cstdio>

namespace galyx::causes {
namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

std::string Hex(std::uint32_t value) {
    // "0x", eight digits at most and the terminator take 11 of these 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// The minor number is not padded: 0x1003E gives "1.62", 0x10005 gives "1.5".
std::string VersionText(FirmwareVersion version) {
    return std::to_string(VersionMajor(version)) + "." + std::to_string(VersionMinor(version));
}

std::string FileUnreadable(const std::string& name) {
    return "The update file " + Quoted(name) + " could not be read from the work folder.";
}

std::string FileChanged(const std::string& name) {
    return "The update file " + Quoted(name) + " in the work folder changed after it was unpacked.";
}

std::string ImageChanged(const std::string& name) {
    return "The firmware image " + Quoted(name) + " in the work folder changed after it was unpacked.";
}

std::string FileNameRefused(const std::string& name) {
    return "The file name " + Quoted(name) + " cannot be stored on the device.";
}

// `offset` counts only for FileStep::Write; the other steps ignore it. Write at 4096 with "no
// answer within 1 s" ends in "failed at byte 4096: no answer within 1 s."
std::string FileWrite(const std::string& name, FileStep step, std::uint32_t offset, const std::string& how) {
    std::string at;
    switch (step) {
        case FileStep::Create: at = "while creating it"; break;
        case FileStep::Write: at = "at byte " + std::to_string(offset); break;
        case FileStep::Close: at = "while closing it"; break;
    }
    return "Copying " + Quoted(name) + " to the device failed " + at + ": " + how + ".";
}

std::string StoppedBeforeRestart() {
    return "Stopped by the user before the restart; the device keeps its old firmware.";
}

// `restartHow` is used only when the request was not sent. The 31 s is literal text in both
// sentences, so change them together.
std::string NoBootloader(bool restartSent, const std::string& restartHow) {
    if (restartSent) return "The device did not come back in its bootloader within 31 s of the restart request.";
    return "The restart request did not reach the device (" + restartHow +
           "), and it did not come back in its bootloader within 31 s.";
}

std::string OthersLeftWaiting(const std::string& names) {
    return "A device that could not be shown to be this one waits in its bootloader at " + names +
           "; it was not touched.";
}

std::string BootloaderGone() {
    return "The device appeared in its bootloader but was gone before it could be opened within 15 s.";
}

std::string BootloaderNotOpened(const std::string& reason) {
    return "The device in its bootloader could not be opened: " + reason + ".";
}

std::string BootloaderQuery(const std::string& how) {
    return "The bootloader did not answer its query: " + how + ".";
}

std::string UnknownFamily(unsigned family) {
    return "The bootloader reports an unknown device family (" + std::to_string(family) + ").";
}

// The range 1 to 58 is only wording here; the comparison is up to the caller.
std::string BadPacketSize(unsigned bytesPerPacket) {
    return "The bootloader reports " + std::to_string(bytesPerPacket) +
           " bytes per packet; a report carries 1 to 58.";
}

std::string NoRegions() { return "The bootloader reports no memory regions."; }

std::string RegionsTooLarge() { return "The bootloader's memory regions are larger than 16 MiB in all."; }

// A `line` of 0 or less stands for a fault that belongs to no single line, and the text then
// leaves the number out.
std::string ImageNotLoaded(int line, const std::string& reason) {
    if (line <= 0) return "The firmware image could not be loaded: " + reason + ".";
    return "The firmware image could not be loaded: line " + std::to_string(line) + ": " + reason + ".";
}

std::string DeviceDoesNotMatch() {
    return "The device in its bootloader does not match this firmware; nothing was changed.";
}

std::string Erase(const std::string& how) { return "Erasing the device failed: " + how + "."; }

std::string ProgramRegion(std::uint32_t address, const std::string& how) {
    return "Programming the memory region at " + Hex(address) + " failed: " + how + ".";
}

std::string StoppedBeforeErase() {
    return "Stopped by the user before the erase; the device keeps its old firmware.";
}

std::string StoppedInBootloader() {
    return "Stopped by the user during programming; the device waits in its bootloader.";
}

// Says "may", unlike the text for a stop during programming, because a device still restarting
// need not have reached its bootloader.
std::string StoppedRestarting() {
    return "Stopped by the user while the device restarted into its bootloader; it may wait there.";
}

// Both parameters have the same type, so swapped arguments would compile and turn the message
// round.
std::string WrongVersionAfterUpdate(FirmwareVersion running, FirmwareVersion bundle) {
    return "The device restarted with firmware " + VersionText(running) + " instead of " + VersionText(bundle) + ".";
}

}  // namespace galyx::causes
