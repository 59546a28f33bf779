#pragma once
#include "common/UpdateContext.h"

namespace galyx {

// First phase of an update, on its own thread: every payload file, the
// version marker, then the hand-over to the bootloader wait and the restart
// request. Posts EV_FAILED instead of restarting when any file did not make
// it completely.
void PushWorkerProc(UpdateContext* context);

}  // namespace galyx
