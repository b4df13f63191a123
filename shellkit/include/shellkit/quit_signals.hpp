// The system's requests to end the application (SIGINT, SIGTERM, SIGHUP), noted from the first
// instruction of the process on, so that a request that comes before the event loop runs, or
// while the main thread waits for something slow, still ends it through the exit path.
#pragma once

namespace shellkit::quit_signals {

// Installs the handlers; later calls do nothing. Call it first thing in main.
void install();

// Whether a request has come since install().
bool received();

// The request has been met (the application has gone through its exit path): it is forgotten,
// so that an application built later in the same process starts without it.
void settle();

// A descriptor that becomes readable when a request comes (and stays so), for a poll or an
// event loop to wake on; -1 before install().
int descriptor();

}  // namespace shellkit::quit_signals
