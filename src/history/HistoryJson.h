#pragma once
// The record as a JSON object, for the history's writers in this folder.
#include <nlohmann/json.hpp>

#include "history/History.h"

namespace galyx {

nlohmann::ordered_json HistoryObject(const HistoryRecord& record);

}  // namespace galyx
