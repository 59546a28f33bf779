#pragma once
#include <atomic>

namespace galyx {

// Values of the process-wide update state. There is no state 5.
enum UpdateStates : int {
    Idle = 0,
    PushingFiles = 1,
    AwaitingBootloader = 2,
    Probing = 3,
    Programming = 4,
    OpeningBootloader = 6,
};

// One atomic integer shared by the UI thread and the workers; the order of the
// update events decides who may touch the channel and the counters.
inline std::atomic<int> UpdateState{Idle};

}  // namespace galyx
