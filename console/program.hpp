// The program and thread boundaries: how a program starts and ends, and how a started thread's
// failure is reported.
#pragma once

#include <string>

#include "console/task.hpp"

namespace console {

using MainAction = Task<void> (*)();

// Sets up the process (program name, standard descriptors, locale, SIGPIPE and SIGINT), runs
// `action` on the initial thread under the top-level boundary and ends the process: status 0 after
// a normal end or a broken pipe on standard output, status 1 after any other failure, which is
// reported first, or terminated by SIGINT after the first interrupt. Standard output and standard
// error are flushed first in every case. A standard descriptor closed at start is held by a
// placeholder; where none can be made, the process reports that and exits with status 1 before
// anything else.
[[noreturn]] void runProgram(const char* invocationName, MainAction action);

// Starts a thread running `action` and returns at once. A failure of the action is reported on
// standard error and ends that thread alone.
void startThread(Task<void> action);

// Flushes standard output, dropping any failure, then writes the report line for `text`. The
// interrupt is no failure of the flush: it passes, and nothing is reported.
Task<void> reportError(std::string text);

}  // namespace console
