#pragma once

#include <QString>

namespace corvessa {

// The per-user "start at logon" entry of one program.
class AutorunStore {
public:
    virtual ~AutorunStore() = default;
    // Makes the entry start the executable (its path is quoted by the store).
    virtual bool enable(const QString& name, const QString& executablePath) = 0;
    // Removes the entry; true when it is gone afterwards.
    virtual bool disable(const QString& name) = 0;
};

// On Linux: an XDG autostart entry under $XDG_CONFIG_HOME/autostart.
AutorunStore& systemAutorunStore();

} // namespace corvessa
