// Standard descriptors closed at start: each number is held by a placeholder before the process
// makes any descriptor of its own.
#pragma once

namespace console {

// Opens /dev/null on each of 0, 1 and 2 that is closed, in the direction that fails: write-only
// on 0, read-only on 1 and 2. Reading standard input or writing standard output or error then
// fails with EBADF, as on a closed descriptor, while no socket, poller or file of the process or
// of the C library can take the number. Where /dev/null cannot be opened, the wrong end of a
// pipe holds the number instead. Gives 0, or the error number of the failed open of /dev/null
// when neither can be made; the descriptors held so far stay held.
int holdStandardDescriptors() noexcept;

}  // namespace console
