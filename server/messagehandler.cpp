/*
 * Reads agent messages, bodies of key=value lines, and turns each into an Outcome: a reply to
 * send, no reply, or an answer deferred under a ticket. handle picks the type from TipoMessaggio
 * and passes the body to one of four handlers, which check the fields, build a record and write it
 * to Storage through retrying. While m_batching is set, registrations and client notices are
 * queued, and settleArrivals later writes them together and returns each ticket's outcome. A store
 * failure the store calls permanent is answered with an error text; a transient one gets no reply,
 * so the agent sends the message again.
 */
#include "server/messagehandler.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <QDebug>
#include <QElapsedTimer>

#include "common/text.h"
#include "net/errorreport.h"
#include "net/protocol.h"
#include "platform/ansi.h"

namespace corvessa::server {
namespace {

// A quoted value in an error text stays short, whatever the client sent.
constexpr qsizetype MaxQuoted = 64;

// The key lines of one request body; the first line with a key wins, its
// case ignored, as the agent reads replies.
class Fields {
public:
    // The body is parsed once; each lookup then scans the lines in order.
    explicit Fields(const QByteArray& body)
        : m_lines(BodyLines(body))
    {
    }
    // A key sent with an empty value still yields a value here, which lets jobReport tell a blank
    // field from a missing one.
    std::optional<QByteArray> find(const QByteArray& key) const
    {
        for (const auto& [name, value] : m_lines)
            if (SameTextAscii(name, key))
                return value;
        return std::nullopt;
    }
    // An absent key and an empty one both give an empty array.
    QByteArray value(const QByteArray& key) const
    {
        return find(key).value_or(QByteArray());
    }
    QString text(const QByteArray& key) const
    {
        return DecodeAnsi(value(key));
    }

private:
    QList<std::pair<QByteArray, QByteArray>> m_lines;
};

// A plain decimal integer: an optional minus and digits, nothing around them.
std::optional<qint64> parseInteger(const QByteArray& text, qint64 min, qint64 max)
{
    // At most 18 digits keep value * 10 inside qint64 while digits accumulate (18 nines is below
    // 9.22e18), so the range check sees a true value. "", "-" and "12a" give nothing; "-42" with a
    // minimum of 0 is refused by the range.
    qsizetype i = text.startsWith('-') ? 1 : 0;
    if (text.size() == i || text.size() - i > 18)
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    if (text.startsWith('-'))
        value = -value;
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

QString quoted(const QByteArray& value)
{
    // Only the first 64 bytes are decoded: a 100-byte value shows its first 64 bytes and "..."
    // inside the quotes.
    QString text = DecodeAnsi(value.left(MaxQuoted));
    if (value.size() > MaxQuoted)
        text += QStringLiteral("...");
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A reply line; a stored NUL goes out as a blank too, or a peer reading C
// strings would cut the value there.
QByteArray line(const char* key, const QString& value)
{
    return QByteArray(key) + '=' + WireValue(EncodeAnsi(value)).replace('\0', ' ');
}

MessageHandler::Outcome answer(int type, QByteArray reply)
{
    // Only type and reply are set; every other field keeps Outcome's defaults.
    MessageHandler::Outcome outcome;
    outcome.type = type;
    outcome.reply = std::move(reply);
    return outcome;
}

} // namespace

MessageHandler::MessageHandler(Storage& database, HandlerOptions options, ErrorReporter* errors)
    : m_db(database)
    , m_options(std::move(options))
    , m_errors(errors)
{
}

QByteArray MessageHandler::errorReply(const QString& text)
{
    return line("ErrorMsg", text);
}

QByteArray MessageHandler::acknowledgement()
{
    return "Esito=OK";
}

QString MessageHandler::stamp() const
{
    return now().toUTC().toString(Qt::ISODateWithMs);
}

template <typename Operation> Storage::Status MessageHandler::retrying(Operation operation)
{
    // The operation runs once, then again after each pause in order, but only while it returns
    // Failed, the store calls the failure transient, and the pause would end within the budget.
    // Pauses 100, 200 and 400 with a 500 ms budget: a retry after 100 ms, then at about 100 ms
    // elapsed 100 + 200 fits, at about 300 ms 300 + 400 does not, and the last status is returned.
    // NotFound, Duplicate and InUse return at once.
    QElapsedTimer elapsed;
    elapsed.start();
    Storage::Status status = operation();
    for (const int pauseMs : m_options.storeRetryPausesMs) {
        if (status != Storage::Status::Failed || m_db.lastFailureIsPermanent()
            || elapsed.elapsed() + pauseMs > m_options.storeRetryBudgetMs)
            break;
        pause(pauseMs);
        status = operation();
    }
    return status;
}

void MessageHandler::recordFailure(int type, const QString& text)
{
    // The hook, the log and the error reporter each get the failure; the hook and the reporter
    // only when set.
    if (storeErrorSeen)
        storeErrorSeen();
    qWarning().noquote() << text;
    if (m_errors)
        m_errors->ReportError(EncodeAnsi(text), type);
}

MessageHandler::Outcome MessageHandler::storeFailure(int type, const QString& what)
{
    const QString text = QStringLiteral("The server could not %1: %2").arg(what, m_db.lastError());
    if (m_db.lastFailureIsPermanent()) {
        // The values themselves: sent again they would fail again, and
        // block every report behind them. Refused in words instead.
        recordFailure(type, text);
        return answer(type, errorReply(text));
    }
    // No reply and storeFailed set: the agent, having no answer, sends the same message again.
    recordFailure(
        type, text + QStringLiteral("; the connection was closed without a reply, so the agent sends it again"));
    Outcome outcome;
    outcome.type = type;
    outcome.replies = false;
    outcome.storeFailed = true;
    return outcome;
}

MessageHandler::Outcome MessageHandler::handle(const QByteArray& body, const QString& peer, quint64 ticket)
{
    const std::optional<QByteArray> type = Fields(body).find("TipoMessaggio");
    if (!type)
        return answer(0, errorReply(QStringLiteral("The message has no TipoMessaggio")));
    // A type that is not a non-negative int becomes -1 and falls to the default refusal, which
    // quotes at most 64 bytes of it.
    switch (parseInteger(*type, 0, std::numeric_limits<int>::max()).value_or(-1)) {
    case MsgRegistration:
        return registration(body, peer, ticket);
    case MsgUserLookup:
        return userLookup(body);
    case MsgJobReport:
        return jobReport(body, peer);
    case MsgClientConnected:
        return clientConnected(body, peer);
    default:
        return answer(0, errorReply(QStringLiteral("Unknown message type %1").arg(quoted(*type))));
    }
}

MessageHandler::Outcome MessageHandler::registration(const QByteArray& body, const QString& peer, quint64 ticket)
{
    const Fields fields(body);
    // The checks run in order: a bad version is reported before an empty host name, and both
    // before the minimum version.
    const std::optional<qint64> version = parseInteger(fields.value("Versione"), 0, std::numeric_limits<int>::max());
    if (!version)
        return answer(MsgRegistration,
            errorReply(QStringLiteral("The registration carries no valid version (Versione=%1)")
                           .arg(quoted(fields.value("Versione")))));
    if (fields.value("HostName").isEmpty())
        return answer(
            MsgRegistration, errorReply(QStringLiteral("The registration names no computer (HostName is empty)")));
    if (*version < m_options.minVersion)
        return answer(MsgRegistration,
            errorReply(QStringLiteral("Agent version %1 is older than %2, the oldest this server accepts: please "
                                      "install a newer version")
                           .arg(QString::fromLatin1(FormatVersion(int(*version))),
                               QString::fromLatin1(FormatVersion(m_options.minVersion)))));
    Registration registration;
    registration.version = int(*version);
    registration.hostName = fields.text("HostName");
    registration.ip = fields.text("IP");
    registration.clientType = fields.text("TipoClient");
    registration.peer = peer;
    registration.received = stamp();
    // The registration is queued with its ticket for settleArrivals; m_registrations and m_tickets
    // grow together, so index i of one belongs to index i of the other.
    if (m_batching) {
        Outcome outcome;
        outcome.type = MsgRegistration;
        outcome.replies = false;
        outcome.deferred = true;
        outcome.ticket = ticket;
        m_registrations.append(registration);
        m_tickets.append(outcome.ticket);
        return outcome;
    }
    return storedRegistration(registration);
}

MessageHandler::Outcome MessageHandler::storedRegistration(const Registration& registration)
{
    if (retrying([&] { return m_db.addRegistration(registration); }) != Storage::Status::Ok)
        return storeFailure(MsgRegistration, QStringLiteral("store the registration"));
    return answer(MsgRegistration, acknowledgement());
}

void MessageHandler::storeNotice(const ClientNotice& notice)
{
    // The agent reads nothing on this connection and sends the notice again
    // when it reconnects: a failure is only recorded, the connection stays.
    if (retrying([&] { return m_db.addClientNotice(notice); }) != Storage::Status::Ok) {
        recordFailure(
            MsgClientConnected, QStringLiteral("The server could not store a client notice: %1").arg(m_db.lastError()));
    }
}

QList<MessageHandler::Settled> MessageHandler::settleArrivals()
{
    // The queues are emptied first, so arrivals queued during this call wait for the next one, and
    // nothing stays queued to be written a second time.
    const QList<Registration> registrations = std::exchange(m_registrations, {});
    const QList<quint64> tickets = std::exchange(m_tickets, {});
    const QList<ClientNotice> notices = std::exchange(m_notices, {});
    QList<Settled> settled;
    settled.reserve(tickets.size());
    // Tickets come only with registrations, so with nothing queued the result is empty.
    if (registrations.isEmpty() && notices.isEmpty())
        return settled;
    if (retrying([&] { return m_db.addArrivals(registrations, notices); }) == Storage::Status::Ok) {
        // The batch was written whole: each waiting registration gets the acknowledgement.
        for (const quint64 ticket : tickets)
            settled.append({ticket, answer(MsgRegistration, acknowledgement())});
        return settled;
    }
    if (!m_db.lastFailureIsPermanent()) {
        // The store is out of reach (a lock held, the connection lost) and
        // the retries are spent: each registration closes without a reply,
        // so its agent sends it again; a notice comes again with the next
        // connection.
        for (const quint64 ticket : tickets)
            settled.append({ticket, storeFailure(MsgRegistration, QStringLiteral("store the registration"))});
        if (!notices.isEmpty())
            recordFailure(MsgClientConnected,
                QStringLiteral("The server could not store %1 client notice(s): %2")
                    .arg(notices.size())
                    .arg(m_db.lastError()));
        return settled;
    }
    // One row the store refuses for good must not cost the others theirs:
    // one by one, each with its own outcome.
    qWarning().noquote() << QStringLiteral("could not store %1 registration(s) and %2 client notice(s) together (%3); "
                                           "storing them one by one")
                                .arg(registrations.size())
                                .arg(notices.size())
                                .arg(m_db.lastError());
    // Each registration is retried and judged alone: a permanent refusal answers with its error
    // text, a transient one closes without a reply.
    for (qsizetype i = 0; i < registrations.size(); ++i)
        settled.append({tickets[i], storedRegistration(registrations[i])});
    for (const ClientNotice& notice : notices)
        storeNotice(notice);
    return settled;
}

MessageHandler::Outcome MessageHandler::userLookup(const QByteArray& body)
{
    const QString host = Fields(body).text("Host");
    if (host.isEmpty())
        return answer(MsgUserLookup, errorReply(QStringLiteral("The look-up names no computer (Host is empty)")));
    User user;
    // Look-up and enrolment run inside one retried operation, so a transient failure at either
    // step repeats both. An unknown host, when enrolUnknown is set, is added as a new user built
    // from -1 and the host name.
    const Storage::Status status = retrying([&] {
        Storage::Status found = m_db.findUserByHost(host, user);
        if (found == Storage::Status::NotFound && m_options.enrolUnknown) {
            user = User{-1, host, host, QString(), true};
            found = m_db.addUser(user);
            // Another server on the same database may have enrolled it just now.
            if (found == Storage::Status::Duplicate)
                found = m_db.findUserByHost(host, user);
        }
        return found;
    });
    // NotFound here means no user and no enrolment, or the look-up after a Duplicate found none.
    if (status == Storage::Status::NotFound)
        return answer(MsgUserLookup,
            errorReply(QStringLiteral("The computer %1 is not known to the server: ask the administrator to add "
                                      "a user for it")
                           .arg(quoted(EncodeAnsi(host)))));
    if (status != Storage::Status::Ok)
        return storeFailure(MsgUserLookup, QStringLiteral("look up the user of a computer"));
    // Three lines: the names go through line(), the id as a plain decimal number.
    return answer(MsgUserLookup,
        line("Name", user.name) + "\r\n" + line("LastName", user.lastName)
            + "\r\nIDUser=" + QByteArray::number(user.id));
}

MessageHandler::Outcome MessageHandler::jobReport(const QByteArray& body, const QString& peer)
{
    const Fields fields(body);
    // Every key must be present, checked in this order; a key sent empty passes here and is judged
    // by the checks below.
    for (const char* key :
        {"IDUser", "JobID", "Pages", "Printer", "ColorPrinting", "Host", "Document", "DataInizio", "OraInizio"}) {
        if (!fields.find(key))
            return answer(
                MsgJobReport, errorReply(QStringLiteral("The job report has no %1").arg(QString::fromLatin1(key))));
    }
    const auto refuse = [](const QString& text) { return answer(MsgJobReport, errorReply(text)); };
    // The full qint64 range is allowed, yet parseInteger's 18-digit cap still refuses a 19-digit
    // IDUser.
    const std::optional<qint64> userId
        = parseInteger(fields.value("IDUser"), std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
    if (!userId)
        return refuse(QStringLiteral("The job report's IDUser %1 is not a number").arg(quoted(fields.value("IDUser"))));
    // "-5" is accepted, "2147483648" is refused as outside 32 bits.
    const std::optional<qint64> jobId
        = parseInteger(fields.value("JobID"), std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max());
    if (!jobId)
        return refuse(
            QStringLiteral("The job report's JobID %1 is not a 32-bit number").arg(quoted(fields.value("JobID"))));
    // "0" pages is refused; the count runs from 1 to the largest qint32.
    const std::optional<qint64> pages = parseInteger(fields.value("Pages"), 1, std::numeric_limits<qint32>::max());
    if (!pages)
        return refuse(QStringLiteral("The job report's Pages %1 is not a page count (1 or more)")
                          .arg(quoted(fields.value("Pages"))));
    const QByteArray color = fields.value("ColorPrinting");
    // Case is ignored: "true" and "FALSE" are accepted.
    if (!SameTextAscii(color, "True") && !SameTextAscii(color, "False"))
        return refuse(QStringLiteral("The job report's ColorPrinting %1 is neither True nor False").arg(quoted(color)));
    // The start date and time tell one job from another: without them a
    // resent report could not be recognised.
    if (fields.value("DataInizio").isEmpty())
        return refuse(QStringLiteral("The job report has no start date (DataInizio is empty)"));
    if (fields.value("OraInizio").isEmpty())
        return refuse(QStringLiteral("The job report has no start time (OraInizio is empty)"));

    Report report;
    report.userId = *userId;
    report.jobId = qint32(*jobId);
    report.pages = qint32(*pages);
    report.printer = fields.text("Printer");
    report.color = SameTextAscii(color, "True");
    report.host = fields.text("Host");
    report.document = fields.text("Document");
    report.startDate = fields.text("DataInizio");
    report.startTime = fields.text("OraInizio");
    report.peer = peer;
    report.received = stamp();
    const Storage::Status outcome = retrying([&] { return m_db.addReport(report); });
    switch (outcome) {
    case Storage::Status::Ok:
    // A Duplicate gets the same acknowledgement as a fresh store, with duplicate set, so a report
    // sent again ends like the first.
    case Storage::Status::Duplicate: {
        Outcome stored = answer(MsgJobReport, acknowledgement());
        stored.stored = true;
        stored.duplicate = outcome == Storage::Status::Duplicate;
        return stored;
    }
    // NotFound is a refusal in words: the user is unknown, and sending it again would not help.
    case Storage::Status::NotFound:
        return refuse(QStringLiteral("The job report names user %1, who is not known to the server").arg(*userId));
    case Storage::Status::InUse:
    case Storage::Status::Failed:
        break;
    }
    return storeFailure(MsgJobReport, QStringLiteral("store the job report"));
}

MessageHandler::Outcome MessageHandler::clientConnected(const QByteArray& body, const QString& peer)
{
    const Fields fields(body);
    ClientNotice notice;
    notice.hostName = fields.text("HostName");
    notice.ip = fields.text("IP");
    notice.clientType = fields.text("TipoClient");
    notice.peer = peer;
    notice.received = stamp();
    // Batching queues the notice without a ticket, since nothing answers it.
    if (m_batching)
        m_notices.append(notice);
    else
        storeNotice(notice);
    // The outcome never replies and is marked persistent whether the notice was stored, queued or
    // failed.
    Outcome outcome;
    outcome.type = MsgClientConnected;
    outcome.replies = false;
    outcome.persistent = true;
    return outcome;
}

} // namespace corvessa::server
