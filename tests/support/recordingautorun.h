#pragma once

#include <QStringList>

#include "platform/autorun.h"

namespace corvessa::test {

// An autorun store that only records what it was asked.
class RecordingAutorun final : public AutorunStore {
public:
    QStringList calls;
    bool enable(const QString& name, const QString& path) override
    {
        calls.append(QStringLiteral("enable ") + name + QLatin1Char(' ') + path);
        return true;
    }
    bool disable(const QString& name) override
    {
        calls.append(QStringLiteral("disable ") + name);
        return true;
    }
};

} // namespace corvessa::test
