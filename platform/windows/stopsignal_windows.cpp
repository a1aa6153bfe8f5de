/*
 * Backs StopSignal with a manual-reset Win32 event: signal sets it for good, isSignalled polls
 * with a zero wait, and waitFor blocks up to the timeout.
 */
#include "platform/spooler.h"
#include "platform/windows/win32api.h"

namespace corvessa {

StopSignal::StopSignal()
    : m_event(win32::CreateStopEvent())
{
}

StopSignal::~StopSignal()
{
    win32::CloseStopEvent(m_event);
}

void StopSignal::signal()
{
    win32::SetStopEvent(m_event);
}

bool StopSignal::isSignalled() const
{
    return win32::WaitStopEvent(m_event, 0);
}

bool StopSignal::waitFor(std::chrono::milliseconds timeout) const
{
    return win32::WaitStopEvent(m_event, timeout.count());
}

} // namespace corvessa
