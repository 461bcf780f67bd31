// Streams inside the runtime.
#pragma once

#include <functional>

#include "ryx/runtime.h"

namespace ryx::rt {

class Stream;

// The stream a handle names (null: the default stream), or null when the
// handle is not a live stream.
Stream* resolve(RYXStream handle);

// Queues a task; its non-zero result becomes the stream's failure.
int enqueue(Stream* s, std::function<int()> task);

}  // namespace ryx::rt
