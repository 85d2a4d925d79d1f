// signals.h: the signals that stop a run. Their handlers only set the run's
// stop flag; a stopped run then ends by the same signal, so that the shell
// sees the true cause (130 after Ctrl-C).
#pragma once

#include "stop_flag.h"

// The flag the handlers set.
stop_flag& run_stop_flag();

// Ignores SIGPIPE and SIGXFSZ (a report nobody reads and a file size limit
// are failed writes, reported as such) and makes SIGINT, SIGTERM and SIGHUP
// (on Windows, Ctrl-C and a closed console) set the stop flag. A stop signal
// that the program was started with ignored, as `nohup` does, stays ignored.
void install_signal_handlers();

// Ends the process as the stop signal's default action would.
[[noreturn]] void end_by_stop_signal();
