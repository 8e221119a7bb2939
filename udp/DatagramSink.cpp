/*
 * Holds the one definition of the installed receive sink pointer.
 */
#include "udp/DatagramSink.h"

// Starts null, so receive loops drop datagrams until a sink is installed.
std::atomic<DatagramSink*> ReceiveSink{nullptr};
