#pragma once
#include <cstdint>
#include <string>

#include "common/FirmwareVersion.h"

// The cause of a failed update in plain words: which step, and how it went
// wrong. Every cause the updater shows or logs is phrased here. `how` is a
// transfer's fault as the channel describes it ("no answer within 1 s").
namespace galyx::causes {

std::string VersionText(FirmwareVersion version);  // "1.62"

// The push.
std::string FileUnreadable(const std::string& name);
// A staged file that no longer holds what staging wrote into it.
std::string FileChanged(const std::string& name);
std::string ImageChanged(const std::string& name);
std::string FileNameRefused(const std::string& name);
enum class FileStep { Create, Write, Close };
std::string FileWrite(const std::string& name, FileStep step, std::uint32_t offset, const std::string& how);
std::string StoppedBeforeRestart();

// The wait for the bootloader.
std::string NoBootloader(bool restartSent, const std::string& restartHow);
std::string BootloaderGone();
// Devices in their bootloader that were left alone because they could not be
// shown to be this instrument (their names as the report gives them).
std::string OthersLeftWaiting(const std::string& names);

// Programming.
std::string BootloaderNotOpened(const std::string& reason);
std::string BootloaderQuery(const std::string& how);
std::string UnknownFamily(unsigned family);
std::string BadPacketSize(unsigned bytesPerPacket);
std::string NoRegions();
std::string RegionsTooLarge();
std::string ImageNotLoaded(int line, const std::string& reason);
std::string DeviceDoesNotMatch();
std::string Erase(const std::string& how);
std::string ProgramRegion(std::uint32_t address, const std::string& how);
std::string StoppedBeforeErase();
std::string StoppedInBootloader();
std::string StoppedRestarting();

// The checked outcome.
std::string WrongVersionAfterUpdate(FirmwareVersion running, FirmwareVersion bundle);

}  // namespace galyx::causes
