#pragma once
// The platform's half of the work-folder routines (bundle/linux, bundle/windows).
#include <filesystem>
#include <vector>

#include "bundle/DeleteFolderTree.h"
#include "bundle/StageBundle.h"

namespace galyx {

// DeleteFolderTree once the path is known to be absolute.
void DeleteTreeBelow(const std::filesystem::path& folder, bool removeFolder, const FileRemover& remove);

// The order the updater enumerates a folder in (bundle/StageBundle.h).
bool EnumerationLess(const FolderEntry& a, const FolderEntry& b);
void SortInEnumerationOrder(std::vector<FolderEntry>& entries);

// `folder` without the separators it ends in (the root stays as it is).
std::filesystem::path WithoutTrailingSeparator(const std::filesystem::path& folder);

}  // namespace galyx
