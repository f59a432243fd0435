// A child for the live tests that counts what happens to it: the SIGCONTs
// it receives (nobody else sends it one), heartbeats of a thread that runs
// all the time and reads of a file; it exits 0 once told to.
#pragma once

#include <string>

#include "live_child.h"
#include "vx/process.h"

namespace vxi::test {

// argv[1] the READY path, argv[2] the number of parked threads (64 KiB
// stacks, waiting in parked()), argv[3] "fuse" for a thread reading the
// file named by VX_FUSE_FILE over and over (named "reader"). Counts in READY.counts;
// READY.stop makes it exit 0.
const char *counted_child_source();
// Where its threads rest: parked, between beats or checks for READY.stop,
// and the reader in a read the file system holds.
inline const Rests kCountedRests = {SYS_pause, SYS_clock_nanosleep, SYS_nanosleep, SYS_read};

struct ChildCounts {
	long conts = 0, beats = 0, reads = 0;
	// The last SIGCONT's si_code and sender pid.
	long cont_code = 0, cont_pid = 0;
};
// "N SIGCONTs received, the last ..." with who sent it.
std::string conts_text(const ChildCounts &counts);
ChildCounts counted_child_counts(const LiveChild &child);
// Tells the child to exit and reaps it: true when it exited 0 within ms.
bool counted_child_stop(LiveChild &child, int ms, std::string &why);
// Unwinds every thread of an attached process: true when each has a frame
// and there are n of them; otherwise says why.
bool every_thread_unwound(vx_process *process, size_t n, std::string &why);

} // namespace vxi::test
