// The desktop window's door to the admin command processor: runs one line of the command box
// on the running main thread's console object, without a connection or login. Only the desktop
// window and its tests include this header.
//
// Threads: window thread. The caller checks that the main thread is still running before each
// call (the shutdown deletes the console object).
#pragma once

#include "foundation/StringEx.h"

class LMThread;

// The main thread has made its console object (a forwarder makes one too).
bool HasCommandHandler(const LMThread& main);

// The reply of one command line, as the console would send it (several lines end with
// "\r\n"); "ERROR: command processing error" when the command failed or has no reply. Never
// throws.
StringEx RunLocalCommand(const StringEx& line);
