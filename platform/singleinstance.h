#pragma once

#include <QString>

#ifdef _WIN32
#include <memory>
namespace corvessa::win32 {
class NamedMutex;
}
#endif

namespace corvessa {

// A lock that one process of a user's logon can hold at a time. It is given
// up when the object goes or the process ends, however it ends.
class SingleInstanceLock {
public:
    // Lock named after `name` in the per-logon runtime folder, or in
    // `fallbackFolder` when the system has none. On Windows a named mutex of
    // the logon session, and `fallbackFolder` is not used.
    SingleInstanceLock(const QString& name, const QString& fallbackFolder);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    enum class Result { Acquired, HeldElsewhere, Failed };
    // Failed means the lock file could not be made or locked at all
    // (lastError() says why); nobody is known to hold it then.
    Result tryAcquire();
    void release();
    bool isHeld() const;
    QString path() const
    {
        return m_path;
    }
    // Set when tryAcquire gave Failed.
    QString lastError() const
    {
        return m_error;
    }

private:
    QString m_path;
    QString m_error;
#ifdef _WIN32
    std::unique_ptr<win32::NamedMutex> m_mutex; // in the logon session's Local namespace
#else
    int m_fd = -1;
#endif
};

} // namespace corvessa
