#pragma once

#include <algorithm>
#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QThread>

#include "server/storage.h"

namespace corvessa {
class ErrorReporter;
}

// What the server does with one request body: check it, store what it
// carries and build the reply. No sockets here, so every rule can be tried
// on plain bodies.
namespace corvessa::server {

struct HandlerOptions {
    // Look-ups of an unknown computer create a user named after it.
    bool enrolUnknown = false;
    // Registrations of an older agent version (times 100, as sent) are refused.
    int minVersion = 0;
    // A store failure that may pass (a lock held elsewhere, a lost database
    // connection, a full disk) is tried again after these pauses, while
    // no more than `storeRetryBudgetMs` have gone by since the first try.
    QList<int> storeRetryPausesMs = {50, 150, 400};
    int storeRetryBudgetMs = 1000;
};

class MessageHandler {
public:
    struct Outcome {
        // The message type as read, 0 when the body names none.
        int type = 0;
        // False for the client-connected notice, which is never answered.
        bool replies = true;
        // The reply body (Windows-1252), never empty when `replies` holds.
        QByteArray reply;
        // The connection announced itself as an agent's persistent one.
        bool persistent = false;
        // The store failed in a way that may pass: no reply, and the
        // connection is closed, so that the agent keeps what it sent and
        // sends it again. A reply with "ErrorMsg" would be taken as a
        // refusal for good.
        bool storeFailed = false;
        // Batching: the registration waits in the batch; its outcome comes
        // from settleArrivals() under the ticket handle() was given, after
        // the commit.
        bool deferred = false;
        quint64 ticket = 0;
        // A job report went into the store, or was there already (duplicate).
        bool stored = false;
        bool duplicate = false;
    };
    struct Settled {
        quint64 ticket = 0;
        Outcome outcome;
    };

    MessageHandler(Storage& database, HandlerOptions options, ErrorReporter* errors);

    // `ticket` names who waits for a registration that the batch defers (the
    // server gives its connection's id): the settled outcome carries it back.
    Outcome handle(const QByteArray& body, const QString& peer, quint64 ticket = 0);

    // With batching on, registrations (13) and client notices (23) are not
    // stored one by one but gathered until settleArrivals(), which writes
    // them in one transaction. A notice is never answered, so nothing waits
    // for it; a registration is answered only once it is stored.
    void setBatching(bool on)
    {
        m_batching = on;
    }
    bool hasArrivals() const
    {
        return !m_registrations.isEmpty() || !m_notices.isEmpty();
    }
    // Stores the gathered rows and gives each deferred registration its outcome.
    QList<Settled> settleArrivals();

    const HandlerOptions& options() const
    {
        return m_options;
    }
    // The time stamped on stored rows; tests may fix it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    // How the handler waits between tries of the store; tests count them.
    // Told of every failure of the store that is recorded (for the metrics).
    std::function<void()> storeErrorSeen;
    std::function<void(int milliseconds)> pause
        = [](int milliseconds) { QThread::msleep(ulong(std::max(milliseconds, 0))); };

    static QByteArray errorReply(const QString& text);
    static QByteArray acknowledgement();

private:
    Outcome registration(const QByteArray& body, const QString& peer, quint64 ticket);
    Outcome userLookup(const QByteArray& body);
    Outcome jobReport(const QByteArray& body, const QString& peer);
    Outcome clientConnected(const QByteArray& body, const QString& peer);
    Outcome storedRegistration(const Registration& registration);
    void storeNotice(const ClientNotice& notice);
    // Runs one store operation, again while it fails and the retry budget lasts.
    template <typename Operation> Storage::Status retrying(Operation operation);
    // Writes a failure of the server itself to standard error and the error file.
    void recordFailure(int type, const QString& text);
    // Records a failure of the store and builds the outcome: a refusal when
    // the values cannot be stored, else a close without a reply.
    Outcome storeFailure(int type, const QString& what);
    QString stamp() const;

    Storage& m_db;
    HandlerOptions m_options;
    ErrorReporter* m_errors;
    bool m_batching = false;
    QList<Registration> m_registrations;
    QList<quint64> m_tickets;
    QList<ClientNotice> m_notices;
};

} // namespace corvessa::server
