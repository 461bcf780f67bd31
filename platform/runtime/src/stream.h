// Streams inside the runtime.
#pragma once

#include <functional>

#include "ryx/runtime.h"

namespace ryx::rt {

class Stream;

// The stream a handle names (null: the default stream), or null when the
// handle is not a live stream.
Stream* resolve(RYXStream handle);

// Queues a task; its non-zero result becomes the stream's failure. A
// helpable task may run on a thread waiting for the stream instead of its
// worker (still in queue order, never two of the stream's tasks at once).
int enqueue(Stream* s, std::function<int()> task, bool helpable);

}  // namespace ryx::rt
