/*
 * Connects to the system bus or to a given D-Bus address under a fresh connection name on each
 * attempt, subscribes to cupsd's notifier signals, and turns each signal it receives into a
 * JobEvent for the handler. A connection is kept only once a blocking call to the bus daemon has
 * been answered, so the match rules are known to be in place. stop() drops the connection together
 * with its name, and the destructor calls it.
 */
#include "platform/linux/eventsource/buslistener.h"

#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/linux/cupsconnection.h"
#include "platform/linux/eventsource/requests.h"

namespace corvessa::cups {

BusListener::BusListener(QString address, Handler handler, QObject* parent)
    : QObject(parent)
    , m_address(std::move(address))
    , m_handler(std::move(handler))
{
}

BusListener::~BusListener()
{
    stop();
}

bool BusListener::listen()
{
    if (m_bus)
        return true;
    // Qt hands back the connection already registered under a name, so each attempt uses a new
    // one: the first is "corvessa-cups-1", the next "corvessa-cups-2".
    const QString name = QStringLiteral("corvessa-cups-%1").arg(++m_attempts);
    QDBusConnection bus = m_address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, name)
                                              : QDBusConnection::connectToBus(m_address, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return false;
    }
    bool listening = true;
    // The && short-circuits after the first connect that fails, so no further signals are
    // connected and the attempt fails.
    for (const QString& member : NotifierSignals()) {
        listening = listening
            && bus.connect(QString(), QLatin1String(NotifierPath), QLatin1String(NotifierInterface), member, this,
                SLOT(onSignal(QDBusMessage)));
    }
    // The match rules go to the bus without a reply: a call answered after
    // them shows they are in place, so no signal of the subscription made
    // next can pass unseen.
    const QDBusMessage answer = listening
        ? bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                       QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"),
                       QStringLiteral("GetId")),
            QDBus::Block, int(RequestLimit.count()))
        : QDBusMessage();
    // The named connection is dropped on every failure, so nothing half set up stays registered.
    if (!listening || answer.type() != QDBusMessage::ReplyMessage) {
        QDBusConnection::disconnectFromBus(name);
        return false;
    }
    m_bus = std::make_unique<QDBusConnection>(bus);
    m_name = name;
    return true;
}

void BusListener::stop()
{
    if (!m_bus)
        return;
    m_bus.reset();
    QDBusConnection::disconnectFromBus(m_name);
}

bool BusListener::connected() const
{
    return m_bus && m_bus->isConnected();
}

void BusListener::onSignal(const QDBusMessage& message)
{
    qCDebug(lcCupsEvents) << "signal" << message.member() << message.arguments().size();
    // A signal that EventFromSignal does not read as an event is dropped without reaching the
    // handler.
    const std::optional<JobEvent> event = EventFromSignal(message.member(), message.arguments());
    if (event)
        m_handler(*event);
}

} // namespace corvessa::cups
