#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QList>

#include "platform/mxlookup.h"

// E-mail for error reports: composing the message, choosing where it goes
// (a configured relay, or the mail exchangers of the recipient's domain)
// and delivering it over SMTP with libcurl.
namespace corvessa {

struct MailMessage {
    QByteArray from; // "" : the null sender "<>"
    QByteArrayList recipients;
    QByteArray subject;
    QByteArray body; // Windows-1252, lines ending CR LF
    QByteArray attachmentName;
    QByteArray attachment; // "" : none
};

// The message as sent: headers, then the body alone (text/plain) or, with
// an attachment, a multipart message whose first part is the body. Texts
// whose lines fit SMTP go as 8-bit unchanged; others in base64.
QByteArray FormatMailMessage(const MailMessage& message, const QDateTime& date, const QByteArray& boundary);

struct SmtpEndpoint {
    QByteArray host;
    quint16 port = 25;
    bool operator==(const SmtpEndpoint&) const = default;
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<SmtpEndpoint> ParseMailHost(const QByteArray& mailHost, quint16 defaultPort = 25);

// Mail exchangers of a domain, as LookupMx (platform/mxlookup.h) gives them;
// tests give their own.
using MxResolver = std::function<std::optional<QList<MxRecord>>(const QByteArray& domain)>;

// Where mail for `domain` goes by direct delivery: its exchangers by
// preference on `port`, or the domain itself when it names none.
std::optional<QList<SmtpEndpoint>> DirectRoute(const QByteArray& domain, const MxResolver& resolver, quint16 port = 25);

// The domain of "user@domain" or "Name <user@domain>"; "" when none.
QByteArray MailDomain(const QByteArray& address);
// The bare address, without a display name or angle brackets.
QByteArray BareAddress(const QByteArray& address);

// Prepares libcurl once per process; SendMail calls it too.
void InitMailTransport();

struct SmtpSettings {
    int connectTimeoutMs = 15000;
    int timeoutMs = 60000;
};

struct SendOutcome {
    bool sent = false;
    QByteArray error; // why not, for the user
};

// Tries each endpoint in turn until one takes the message. Blocks: call it
// off the user-interface thread.
SendOutcome SendMail(const QList<SmtpEndpoint>& route, const QByteArray& from, const QByteArrayList& recipients,
    const QByteArray& message, const SmtpSettings& settings = SmtpSettings());

} // namespace corvessa
