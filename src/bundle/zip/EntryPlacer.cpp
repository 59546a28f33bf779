#include "bundle/zip/EntryPlacer.h"

#include <cstdio>
#include <system_error>

#include "bundle/zip/EntryCheck.h"
#include "common/PrivateFile.h"
#include "common/SystemErrorText.h"

namespace galyx::zip {
namespace {

namespace fs = std::filesystem;

bool IsFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

}  // namespace

EntryPlacer::EntryPlacer(const std::vector<PlannedEntry>& entries, const fs::path& destination,
                         ExtractScheduler& scheduler)
    : entries_(entries),
      destination_(destination),
      scheduler_(scheduler),
      outcome_(entries.size()),
      targets_(entries.size()) {}

std::vector<std::optional<std::string>> EntryPlacer::Run() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PlannedEntry& p = entries_[i];
        fs::path folder;
        if (p.refused) {
            outcome_[i] = p.refused;
        } else if (p.folder) {
            outcome_[i] = MakeFolders(p, p.parts.size(), folder);
        } else if (!p.inMemory) {
            outcome_[i] = MakeFolders(p, p.parts.size() - 1, folder);
            if (!outcome_[i]) outcome_[i] = ExtractStreamed(i, folder);
        } else {
            const std::optional<std::string> folderProblem = MakeFolders(p, p.parts.size() - 1, folder);
            Checked& checked = scheduler_.AwaitChecked(i);
            if (folderProblem) {
                scheduler_.Release(i);
                outcome_[i] = folderProblem;
            } else if (checked.why) {
                const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
                outcome_[i] = IsFolder(target) ? "a folder of that name exists" : *checked.why;
            } else {
                outcome_[i] = Place(i, folder, checked.bytes);
            }
        }
    }
    Barrier();
    scheduler_.Stop();
    return std::move(outcome_);
}

// Waits for every write begun so far; a file whose write failed is removed.
// Taken before any decision that a file being written could change.
void EntryPlacer::Barrier() {
    for (const std::size_t i : scheduler_.AwaitWrites()) {
        std::error_code ec;
        fs::remove(targets_[i], ec);
        outcome_[i] = "write failed";
    }
}

// Creates the folders of the entry's first `count` components below the
// destination one level at a time and refuses any level that exists as
// something other than a real folder (a link there could lead outside the
// destination). Levels already made or seen as folders are not looked at again.
std::optional<std::string> EntryPlacer::MakeFolders(const PlannedEntry& p, std::size_t count,
                                                    fs::path& folder) {
    folder = destination_;
    for (std::size_t i = 0; i < count; ++i) {
        folder /= PartPath(p.parts[i], p.utf8);
        if (knownFolders_.count(folder.native())) continue;
        std::error_code ec;
        fs::file_status status = fs::symlink_status(folder, ec);
        if (fs::exists(status) && !fs::is_directory(status)) {
            Barrier();  // it may be a file whose write failed
            status = fs::symlink_status(folder, ec);
        }
        if (fs::exists(status) && !fs::is_directory(status))
            return "\"" + p.parts[i] + "\" exists and is not a folder";
        if (!fs::is_directory(status)) {
            if (const std::error_code made = CreatePrivateFolder(folder))
                return "cannot create folder: " + SystemErrorText(made);
        }
        knownFolders_.insert(folder.native());
    }
    return std::nullopt;
}

// A new file of a unique temporary name in `folder`.
bool EntryPlacer::CreateTemporary(const fs::path& folder, std::size_t index, NewFile& file, fs::path& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        if (attempt == 0)
            std::snprintf(name, sizeof name, ".galyx-extract-%zu.tmp", index);
        else
            std::snprintf(name, sizeof name, ".galyx-extract-%zu-%d.tmp", index, attempt);
        temp = folder / name;
        const NewFile::Result r = NewFile::Create(temp, file);
        if (r == NewFile::Result::Created) return true;
        if (r == NewFile::Result::Failed) return false;
    }
    return false;
}

// Writes a temporary file with `fill` and renames it over `target`.
std::optional<std::string> EntryPlacer::ReplaceWith(
    const fs::path& folder, const fs::path& target, std::size_t index,
    const std::function<std::optional<std::string>(NewFile&)>& fill) {
    NewFile file;
    fs::path temp;
    if (!CreateTemporary(folder, index, file, temp)) return "cannot create file";
    std::optional<std::string> why = fill(file);
    const bool closed = file.Close();
    if (!why && !closed) why = "write failed";
    std::error_code ec;
    if (!why) {
        fs::rename(temp, target, ec);
        if (ec) why = "cannot rename into place: " + SystemErrorText(ec);
    }
    if (why) fs::remove(temp, ec);
    return why;
}

// A large entry: inflated into a temporary file, renamed into place once
// its CRC matched.
std::optional<std::string> EntryPlacer::ExtractStreamed(std::size_t i, const fs::path& folder) {
    const PlannedEntry& p = entries_[i];
    const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
    Barrier();  // the rename may replace a file that is still being written
    if (IsFolder(target)) return "a folder of that name exists";
    return ReplaceWith(folder, target, i, [&](NewFile& file) { return StreamData(p, file); });
}

// Puts entry i's checked contents under its name: a new file, written by a
// worker; over an existing file or link, a temporary file renamed into place.
std::optional<std::string> EntryPlacer::Place(std::size_t i, const fs::path& folder,
                                              std::span<const std::uint8_t> bytes) {
    const PlannedEntry& p = entries_[i];
    const fs::path target = folder / PartPath(p.parts.back(), p.utf8);
    NewFile file;
    NewFile::Result r = NewFile::Create(target, file);
    if (r != NewFile::Result::Created) {
        Barrier();  // the name may belong to a file whose write failed
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(target, ec);
        if (fs::is_directory(status)) {
            scheduler_.Release(i);
            return "a folder of that name exists";
        }
        if (fs::exists(status)) {
            std::optional<std::string> why = ReplaceWith(folder, target, i, [&](NewFile& f) {
                return f.Write(bytes) ? std::nullopt : std::optional<std::string>("write failed");
            });
            scheduler_.Release(i);
            return why;
        }
        r = NewFile::Create(target, file);
        if (r != NewFile::Result::Created) {
            scheduler_.Release(i);
            return "cannot create file";
        }
    }
    targets_[i] = target;
    scheduler_.QueueWrite(i, std::move(file));
    return std::nullopt;  // a failed write is reported at the next barrier
}

}  // namespace galyx::zip
