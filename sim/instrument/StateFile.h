#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/FirmwareVersion.h"
#include "sim/SimInstrument.h"
#include "sim/instrument/FileStore.h"
#include "sim/instrument/Wire.h"

// The instrument's state in a folder, to look at after a run and to start
// from as after a power cycle: DIR/files/, DIR/flash-TYPE-ADDRHEX.bin per
// region, DIR/transcript.txt, DIR/violations.txt and DIR/instrument.txt.
namespace galyx::sim {

struct InstrumentState {
    std::vector<FileStore::Entry> files;
    std::vector<Bytes> flash;  // per configured region
    std::vector<TranscriptLine> transcript;
    std::vector<std::string> violations;
    FirmwareVersion held = 0;
    bool firmwareValid = false;
};

// Writes everything; false when anything could not be written.
bool WriteStateFolder(const std::filesystem::path& dir, const std::vector<SimRegion>& regions,
                      const InstrumentState& state);

// What a folder written before gives back: the files, each region's flash
// (nothing for a region without its file) and the firmware. Nothing when DIR
// holds no state.
struct SavedState {
    std::vector<FileStore::Entry> files;
    std::vector<std::optional<Bytes>> flash;  // per configured region
    FirmwareVersion held = 0;
    bool firmwareValid = false;
};
std::optional<SavedState> ReadStateFolder(const std::filesystem::path& dir,
                                          const std::vector<SimRegion>& regions);

}  // namespace galyx::sim
