#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/FirmwareVersion.h"
#include "protocol/FileService.h"

namespace galyx::tool {

// One bootloader region as the bundle is checked against it (address and
// size in bytes, as the loader matches records with one byte per address).
struct CheckRegion {
    std::uint8_t type = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
};

// The simulated instrument's memory map: program memory 1:0x1000:0x1F000 and
// configuration 3:0x300000:14.
std::vector<CheckRegion> DefaultMemoryMap();

// "TYPE:ADDR:SIZE,..." with decimal or 0x numbers; false (and `error` set)
// when an item is malformed, a size is 0, a region wraps past 4 GiB or there
// are more regions than the bootloader reports.
bool ParseMemoryMap(const std::string& text, std::vector<CheckRegion>& regions, std::string* error);

// What a push of the payload costs (protocol/FileService.h): one request and
// its answer per exchange, ExchangesForNewFile for each file and for the
// two-byte version marker, kMillisecondsPerExchange each.

struct BundleCheck {
    // What makes the update fail or do other than the bundle says; one line each.
    std::vector<std::string> errors;
    // What the updater handles but a release engineer probably did not mean.
    std::vector<std::string> warnings;

    FirmwareVersion version = 0;
    std::string imageName;         // the image the updater would take, or empty
    std::uint64_t imageBytes = 0;  // data bytes the loader placed in the regions
    std::size_t payloadFiles = 0;  // files the updater sends
    std::uint64_t payloadBytes = 0;
    std::uint64_t exchanges = 0;           // instrument without any of the files
    std::uint64_t exchangesReplacing = 0;  // instrument that has every file already

    // No errors; with `strict`, no warnings either.
    bool Passed(bool strict = false) const { return errors.empty() && (!strict || warnings.empty()); }
    double EstimatedSeconds() const { return static_cast<double>(exchanges) * kMillisecondsPerExchange / 1000.0; }
};

// Stages `archive` with the updater's own StageBundle into a scratch
// application-data folder, loads its image with the updater's loader, and
// sorts what it finds into errors and warnings. `memoryMap` is the
// instrument's when the caller knows it: data outside all of its regions is
// then an error. Without it the simulated instrument's map is used, and such
// data is only a warning, since the real instrument's regions are not known.
BundleCheck CheckBundle(std::span<const std::uint8_t> archive,
                        const std::optional<std::vector<CheckRegion>>& memoryMap = std::nullopt);

// The lines printed after a check: errors and warnings ("warning: ..."), then
// a count when it failed, or the summary and estimate when it passed.
std::vector<std::string> FormatCheck(const BundleCheck& check, const std::string& archiveName, bool strict = false);

// galyx-bundle check bundle.zip [--memory-map TYPE:ADDR:SIZE,...] [--strict]
// 0 when the bundle has no errors (warnings are printed and do not count
// unless --strict), 1 when it has, 2 on a usage error.
int RunCheck(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace galyx::tool
