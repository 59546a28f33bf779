#pragma once
#include "common/UpdateContext.h"

namespace galyx {

// First phase of an update, on its own thread: every payload file, the
// version marker, then the hand-over to the bootloader wait and the restart
// request. Posts EV_FAILED instead of restarting when any file did not make
// it completely.
// With holdRestart set it stops after the files, channel open, and posts
// EV_FILES_PUSHED instead.
void PushWorkerProc(UpdateContext* context);

// The end of the push: AwaitingBootloader, the phase clock, the bar at 0, the
// update timer, EV_RESTARTING, the restart request, the channel closed. Run by
// the push worker, or on the UI thread for a push that was held.
void HandOverToBootloader(UpdateContext& context);

}  // namespace galyx
