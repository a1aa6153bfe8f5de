/*
 * Keeps the autorun entry as a per-user Run registry value named `name`, holding the executable
 * path with native backslashes. One function-static store serves every caller.
 */
#include "platform/autorun.h"

#include <QDir>

#include "platform/windows/win32api.h"

namespace corvessa {
namespace {

// A value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
class RunValueStore final : public AutorunStore {
public:
    bool enable(const QString& name, const QString& executablePath) override
    {
        return win32::SetRunValue(name.toStdWString(), QDir::toNativeSeparators(executablePath).toStdWString());
    }
    bool disable(const QString& name) override
    {
        return win32::DeleteRunValue(name.toStdWString());
    }
};

} // namespace

AutorunStore& systemAutorunStore()
{
    static RunValueStore store;
    return store;
}

} // namespace corvessa
