// LMThread: the socket engine's steps of the teardown.
#include "control/Main.h"
#include "msocket/MSocketGroup.h"

// First call (terminate false): every group stops, closes its sockets and wakes its workers.
// Second call (terminate true): the group threads are told to end and waited for, bounded, so
// that they have released their sockets and threads before the process's own teardown.
void LMThread::ShutdownSocketGroups(bool terminate) {
  try {
    ::ShutdownSocketGroups(terminate, terminate);
  } catch (...) {
  }
}
