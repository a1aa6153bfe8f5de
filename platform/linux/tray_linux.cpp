#include "platform/tray.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QVariant>

namespace corvessa {

bool TrayReportsDoubleClick()
{
    // The question Qt's own tray asks before it chooses the D-Bus icon.
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return true;
    QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.kde.StatusNotifierWatcher"), bus);
    return !(watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool());
}

} // namespace corvessa
