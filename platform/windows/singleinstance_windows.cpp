/*
 * Backs the single-instance lock with a per-session named mutex from the win32 layer, and uses the
 * mutex's full name as the lock's path. tryAcquire maps the three mutex outcomes one to one, and
 * fills m_error with that path and the Windows error code only on failure.
 */
#include "platform/singleinstance.h"
#include "platform/windows/win32api.h"

namespace corvessa {

SingleInstanceLock::SingleInstanceLock(const QString& name, const QString& fallbackFolder)
    : m_mutex(std::make_unique<win32::NamedMutex>(name.toStdWString()))
{
    (void)fallbackFolder; // the session's namespace always exists
    m_path = QString::fromStdWString(m_mutex->fullName());
}

SingleInstanceLock::~SingleInstanceLock()
{
    release();
}

SingleInstanceLock::Result SingleInstanceLock::tryAcquire()
{
    m_error.clear();
    std::uint32_t error = 0;
    switch (m_mutex->acquire(error)) {
    case win32::NamedMutex::Result::Acquired:
        return Result::Acquired;
    case win32::NamedMutex::Result::HeldElsewhere:
        return Result::HeldElsewhere;
    case win32::NamedMutex::Result::Failed:
        break;
    }
    m_error = QStringLiteral("%1: Windows error %2").arg(m_path).arg(error);
    return Result::Failed;
}

void SingleInstanceLock::release()
{
    m_mutex->release();
}

bool SingleInstanceLock::isHeld() const
{
    return m_mutex->isHeld();
}

} // namespace corvessa
