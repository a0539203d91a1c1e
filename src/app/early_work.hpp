// The work the program does ahead of the streams it may be asked for, so
// that what takes long the first time is not done between the person's click
// and the first frame: the WebRTC stack is readied once, on a thread of its
// own, and each viewer's join starts the UPnP lookup that the stream's peer
// will ask for and the encoder for the monitor the person will most likely
// share.
#pragma once

namespace tuvra {

// Called once the window shows; benchmarks call it where the program would.
void start_early_work();

}  // namespace tuvra
