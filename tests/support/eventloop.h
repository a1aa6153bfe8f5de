#pragma once

#include <functional>

namespace corvessa::test {

// Runs the event loop, asleep between checks, until `condition` holds or
// the time is up; true when it holds. With a condition that never holds it
// simply lets `milliseconds` of events pass. The condition is asked one
// call at a time, also when it runs events itself.
bool ProcessUntil(const std::function<bool()>& condition, int milliseconds = 5000);

} // namespace corvessa::test
