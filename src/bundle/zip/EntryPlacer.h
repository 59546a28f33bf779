#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "bundle/NewFile.h"
#include "bundle/zip/EntryPlan.h"
#include "bundle/zip/ExtractScheduler.h"

// Putting the planned entries on the disk, in their order, on the caller's
// thread: folders made one level at a time (never through a link), a file
// created new under its name, an existing one replaced whole through a
// temporary file. Helpers of the scheduler only check entries ahead and
// write files created here under names nothing else uses, so the files and
// the reasons given are the same for any number of threads.
namespace galyx::zip {

class EntryPlacer {
public:
    EntryPlacer(const std::vector<PlannedEntry>& entries, const std::filesystem::path& destination,
                ExtractScheduler& scheduler);

    // Per entry: why it was not extracted, or nothing.
    std::vector<std::optional<std::string>> Run();

private:
    void Barrier();
    std::optional<std::string> MakeFolders(const PlannedEntry& p, std::size_t count,
                                           std::filesystem::path& folder);
    static bool CreateTemporary(const std::filesystem::path& folder, std::size_t index, NewFile& file,
                                std::filesystem::path& temp);
    static std::optional<std::string> ReplaceWith(
        const std::filesystem::path& folder, const std::filesystem::path& target, std::size_t index,
        const std::function<std::optional<std::string>(NewFile&)>& fill);
    std::optional<std::string> ExtractStreamed(std::size_t i, const std::filesystem::path& folder);
    std::optional<std::string> Place(std::size_t i, const std::filesystem::path& folder,
                                     std::span<const std::uint8_t> bytes);

    const std::vector<PlannedEntry>& entries_;
    const std::filesystem::path destination_;
    ExtractScheduler& scheduler_;
    std::vector<std::optional<std::string>> outcome_;
    std::unordered_set<std::filesystem::path::string_type> knownFolders_;
    std::vector<std::filesystem::path> targets_;  // files whose write a helper may still be doing
};

}  // namespace galyx::zip
