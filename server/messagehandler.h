#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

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
    };

    MessageHandler(Storage& database, HandlerOptions options, ErrorReporter* errors);

    Outcome handle(const QByteArray& body, const QString& peer);

    const HandlerOptions& options() const
    {
        return m_options;
    }
    // The time stamped on stored rows; tests may fix it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };

    static QByteArray errorReply(const QString& text);
    static QByteArray acknowledgement();

private:
    Outcome registration(const QByteArray& body, const QString& peer);
    Outcome userLookup(const QByteArray& body);
    Outcome jobReport(const QByteArray& body, const QString& peer);
    Outcome clientConnected(const QByteArray& body, const QString& peer);
    // Records a failure of the server itself and builds the reply that says so.
    QByteArray serverFailure(int type, const QString& what);
    QString stamp() const;

    Storage& m_db;
    HandlerOptions m_options;
    ErrorReporter* m_errors;
};

} // namespace corvessa::server
