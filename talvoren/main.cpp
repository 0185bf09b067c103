/*
 * Starts the server: the listening socket is opened first, so the start message appears only once
 * clients can connect, and then the accept loop takes over.
 */
#include "console/program.hpp"
#include "console/stream.hpp"
#include "talvoren/accept.hpp"
#include "talvoren/listener.hpp"

namespace {

console::Task<void> serve() {
    // Lives in this coroutine's frame, because acceptLoop holds a reference to it.
    console::Socket listener = talvoren::openListener(talvoren::listenPort);
    co_await console::writeLine(console::standardOutput(), "Talvoren started on port 3556");
    co_await talvoren::acceptLoop(listener);
}

}  // namespace

int main(int, char** argv) {
    console::runProgram(argv[0], &serve);
}
