// Counts the threads of this process that belong to a running stream, so a
// check can tell that a session's end took them all away:
//  - the screen-capture worker and relay threads, by their names;
//  - the VP8 encoder's worker threads. libvpx starts them unnamed, so they
//    carry the name of whichever thread made the encoder; they are told by
//    the library their start routine lies in. For that, linking this file
//    puts a pthread_create into the executable that hands every thread start
//    on to the C library's and counts libvpx's while they run.
#pragma once

namespace tuvra::test {

int live_capture_threads();
int live_encoder_threads();

}  // namespace tuvra::test
