#pragma once

#include <chrono>
#include <functional>

namespace corvessa::test {

// Runs the event loop, asleep between checks, until `condition` holds or
// the time is up; true when it holds. The condition is asked one call at a
// time, also when it runs events itself.
bool ProcessUntil(const std::function<bool()>& condition, int milliseconds = 5000);

// Runs the event loop for `period`, asleep while nothing is due. For checks
// that something does not happen (a second event, a dialog) and for a state
// that must last a while (a peer kept away): the period is the point.
void QuietPeriod(std::chrono::milliseconds period);

// Takes a quit request that the test asked of the application: it stands
// until the application's own loop runs, and every later wait in the
// process would end at once. Runs that loop once, to its end.
void TakeQuitRequest();

} // namespace corvessa::test
