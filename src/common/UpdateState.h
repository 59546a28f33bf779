#pragma once

namespace galyx {

// Values of an instrument's update state. There is no state 5.
enum UpdateStates : int {
    Idle = 0,
    PushingFiles = 1,
    AwaitingBootloader = 2,
    Probing = 3,
    Programming = 4,
    OpeningBootloader = 6,
    Verifying = 7,  // programmed and reset: waiting for it to answer with the new firmware
};

}  // namespace galyx
