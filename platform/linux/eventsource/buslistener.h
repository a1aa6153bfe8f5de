#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

#include "platform/linux/cupsevents.h"

class QDBusConnection;
class QDBusMessage;

// cupsd's D-Bus notifier, listened to on a bus of the agent's own
// connection; its signals read as events.
namespace corvessa::cups {

class BusListener final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BusListener)

public:
    using Handler = std::function<void(const JobEvent&)>;
    // `address` empty: the system bus. `handler` gets each event, on this
    // object's thread.
    BusListener(QString address, Handler handler, QObject* parent);
    ~BusListener() override;

    // Connects and listens; false when the bus cannot be reached or the
    // match rules were not confirmed.
    bool listen();
    void stop();
    bool listening() const
    {
        return m_bus != nullptr;
    }
    // False once the bus went away (listening() stays true until stop()).
    bool connected() const;

private slots:
    void onSignal(const QDBusMessage& message);

private:
    QString m_address;
    Handler m_handler;
    std::unique_ptr<QDBusConnection> m_bus;
    QString m_name;
    int m_attempts = 0;
};

} // namespace corvessa::cups
