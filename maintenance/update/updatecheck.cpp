/*
 * Implements the client side of the update service. UsersServicesUrl turns the configured host
 * into the endpoint and UrlUpdateFileRequest builds the SOAP request. CallUrlUpdateFile posts that
 * request and waits in a private event loop under a deadline and a size cap, and
 * ParseUrlUpdateFileReply reads the envelope that comes back. CheckForUpdate ties these together:
 * a missing endpoint, a failed call or a non-empty service message gives false, and `newer` comes
 * from the returned address through IsNewerVersion and IsDownloadableAddress. Reasons for failure
 * travel only through the optional error text.
 */
#include "maintenance/update/updatecheck.h"

#include <algorithm>

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "common/text.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

// Shown by a non-silent CheckForUpdate when the call gives no reply.
constexpr int CheckFailedMessage = 437;
const QString SoapNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString ServiceNamespace = QLatin1String(UsersServicesNamespace);

// Lets every caller pass a null error pointer when it does not want the reason.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Only letters, digits, '-', '.' and '_' pass, so a host containing '/', '@' or spaces is refused
// before it reaches the URL.
bool isHostNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

// The text of a simple element; nil and empty elements give "".
std::optional<QString> simpleText(QXmlStreamReader& xml)
{
    // With ErrorOnUnexpectedElement, a child element inside a field is an error, which the caller
    // sees as nullopt rather than as partial text.
    const QString text = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (xml.hasError())
        return std::nullopt;
    return text;
}

// Skips to the next start element inside the current one; false at its end.
bool nextChild(QXmlStreamReader& xml)
{
    return xml.readNextStartElement();
}

} // namespace

std::optional<QUrl> UsersServicesUrl(const QByteArray& updateHost)
{
    const QByteArray text = updateHost.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QByteArray host;
    QByteArray port;
    // An IPv6 literal must be bracketed so its colons are not taken for a port separator; anything
    // after ']' must be ':' followed by a port.
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 0)
            return std::nullopt;
        // For "[::1]:8080", close is 4, host becomes "::1" and rest becomes ":8080".
        host = text.mid(1, close - 1);
        const QByteArray rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                return std::nullopt;
            port = rest.mid(1);
        }
        QHostAddress address;
        // The bracketed text must parse as an IPv6 address; a bracketed IPv4 address or host name
        // is refused.
        if (!address.setAddress(QString::fromLatin1(host)) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
    } else {
        // Without brackets the first colon splits host from port; for "a:b:c" the port "b:c" then
        // fails the digit check below.
        const qsizetype colon = text.indexOf(':');
        host = colon < 0 ? text : text.left(colon);
        if (colon >= 0)
            port = text.mid(colon + 1);
        if (host.isEmpty() || !std::all_of(host.begin(), host.end(), isHostNameChar))
            return std::nullopt;
    }
    int portNumber = 80;
    // A trailing colon with nothing after it ("host:" or "[::1]:") counts as a port that is
    // present but empty, and is refused rather than falling back to 80.
    if (!port.isEmpty() || text.endsWith(':')) {
        if (port.isEmpty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        bool ok = false;
        // Only digits reach here, so toInt fails only on overflow; 0 and anything above 65535,
        // such as "host:70000", are refused.
        portNumber = port.toInt(&ok);
        if (!ok || portNumber < 1 || portNumber > 65535)
            return std::nullopt;
    }
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QString::fromLatin1(host));
    url.setPort(portNumber);
    url.setPath(QLatin1String(UsersServicesPath));
    if (!url.isValid())
        return std::nullopt;
    return url;
}

QByteArray UrlUpdateFileRequest(const QByteArray& programName, int version)
{
    QByteArray body;
    QXmlStreamWriter xml(&body);
    xml.writeStartDocument();
    // Written before the first element, these declarations land on the Envelope and so cover the
    // whole document.
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"), QStringLiteral("xsi"));
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema"), QStringLiteral("xsd"));
    xml.writeNamespace(SoapNamespace, QStringLiteral("soap"));
    xml.writeStartElement(SoapNamespace, QStringLiteral("Envelope"));
    xml.writeStartElement(SoapNamespace, QStringLiteral("Body"));
    // Document/literal: the operation's wrapper declares the service's
    // namespace as the default, and its fields inherit it.
    xml.writeStartElement(QStringLiteral("UrlUpdateFile"));
    xml.writeDefaultNamespace(ServiceNamespace);
    xml.writeTextElement(QStringLiteral("nomeProgramma"), DecodeAnsi(programName));
    xml.writeTextElement(QStringLiteral("versione"), QString::number(version));
    // Sent empty; the reply's element of the same name is read back as the address.
    xml.writeTextElement(QStringLiteral("urlUpdateFilename"), QString());
    // writeEndDocument closes every element still open, so the operation wrapper, Body and
    // Envelope need no explicit end.
    xml.writeEndDocument();
    return body;
}

std::optional<UrlUpdateFileReply> ParseUrlUpdateFileReply(const QByteArray& bytes, QString* error)
{
    QXmlStreamReader xml(bytes);
    // No document type: it could only declare entities, which a reply never needs.
    const auto fail = [&](const QString& why) -> std::optional<UrlUpdateFileReply> {
        setError(error, why);
        return std::nullopt;
    };
    // Reads the prolog tokens up to the root element and refuses a document type as soon as one
    // appears.
    while (!xml.atEnd() && !xml.isStartElement()) {
        xml.readNext();
        if (xml.isDTD())
            return fail(QStringLiteral("the reply declares a document type"));
    }
    // The root must be a SOAP 1.1 Envelope; an envelope in any other namespace is refused as well.
    if (xml.hasError() || !xml.isStartElement() || xml.name() != QLatin1String("Envelope")
        || xml.namespaceUri() != SoapNamespace)
        return fail(QStringLiteral("the reply is not a SOAP envelope"));

    std::optional<UrlUpdateFileReply> reply;
    QString fault;
    bool sawBody = false;
    // Walks the Envelope's children: every element other than Body is skipped, and each Body's
    // children are scanned for a Fault or a UrlUpdateFileResponse.
    while (nextChild(xml)) {
        if (xml.namespaceUri() != SoapNamespace || xml.name() != QLatin1String("Body")) {
            xml.skipCurrentElement(); // a Header, ignored
            continue;
        }
        sawBody = true;
        while (nextChild(xml)) {
            // A Fault makes the whole reply fail even when a response also came, because fault is
            // checked before reply at the end; only a faultstring child adds text to the reason.
            if (xml.namespaceUri() == SoapNamespace && xml.name() == QLatin1String("Fault")) {
                fault = QStringLiteral("the service answered with a fault");
                while (nextChild(xml)) {
                    if (xml.name() == QLatin1String("faultstring")) {
                        if (const auto text = simpleText(xml))
                            fault += QStringLiteral(": ") + *text;
                    } else {
                        xml.skipCurrentElement();
                    }
                }
            } else if (xml.namespaceUri() == ServiceNamespace && xml.name() == QLatin1String("UrlUpdateFileResponse")
                && !reply) {
                UrlUpdateFileReply values;
                // Fields are matched by local name alone; unknown children are skipped, and a
                // missing field leaves its member empty.
                while (nextChild(xml)) {
                    // A value the service leaves null comes as nil or not at all: empty.
                    if (xml.name() == QLatin1String("UrlUpdateFileResult")) {
                        const auto text = simpleText(xml);
                        if (!text)
                            return fail(QStringLiteral("malformed UrlUpdateFileResult"));
                        values.result = EncodeAnsi(*text);
                    } else if (xml.name() == QLatin1String("urlUpdateFilename")) {
                        const auto text = simpleText(xml);
                        if (!text)
                            return fail(QStringLiteral("malformed urlUpdateFilename"));
                        values.urlUpdateFilename = EncodeAnsi(*text);
                    } else {
                        xml.skipCurrentElement();
                    }
                }
                reply = values;
            } else {
                xml.skipCurrentElement();
            }
        }
    }
    // The whole document must be well-formed, not only the part we read.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isDTD())
            return fail(QStringLiteral("the reply declares a document type"));
    }
    // Malformed XML is reported before a fault or a missing body, so a broken document never
    // passes as a plain fault.
    if (xml.hasError())
        return fail(QStringLiteral("malformed reply: %1").arg(xml.errorString()));
    if (!fault.isEmpty())
        return fail(fault);
    if (!sawBody)
        return fail(QStringLiteral("the envelope has no body"));
    if (!reply)
        return fail(QStringLiteral("the reply carries no UrlUpdateFileResponse"));
    return reply;
}

std::optional<UrlUpdateFileReply> CallUrlUpdateFile(
    const QUrl& endpoint, const QByteArray& programName, int version, std::chrono::milliseconds timeout, QString* error)
{
    // A fresh manager for each call with no proxy, so the request goes straight to the endpoint.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(endpoint);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
    // The SOAPAction header carries the action URI in double quotes, as SOAP 1.1 expects.
    request.setRawHeader("SOAPAction", QByteArray('"' + QByteArray(UrlUpdateFileAction) + '"'));
    // Redirects are not followed: a 3xx status comes back as it is and is reported below as a
    // status error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager.post(request, UrlUpdateFileRequest(programName, version));
    bool timedOut = false;
    bool tooLarge = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The deadline aborts the reply, which then finishes and ends the loop; timedOut tells this
    // abort apart from a network failure.
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    // total is the announced length, so an oversized reply can be refused before its body arrives;
    // received covers replies that announce no length or a false one.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&](qint64 received, qint64 total) {
        if (received > MaxServiceReplyBytes || total > MaxServiceReplyBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(timeout);
    // The check holds up the start: nothing the user does is taken meanwhile.
    // A loop of its own is right here: the check is the first step of the
    // update offer, a dialog that waits for its answer before the agent
    // starts, and nothing else runs beneath it yet.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();

    std::optional<UrlUpdateFileReply> result;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Timeout and size are checked first because both end in an abort, whose network error would
    // otherwise be reported instead of the real cause.
    if (timedOut) {
        setError(error, QStringLiteral("no answer within %1 ms").arg(timeout.count()));
    } else if (tooLarge) {
        setError(error, QStringLiteral("the reply is larger than %1 bytes").arg(MaxServiceReplyBytes));
    } else if (status == 0 || (status == 200 && reply->error() != QNetworkReply::NoError)) {
        setError(error, reply->errorString());
    } else {
        const QByteArray body = reply->readAll();
        QString why;
        result = ParseUrlUpdateFileReply(body, &why);
        if (status != 200) {
            // A fault comes with status 500 and says more than the status does.
            setError(error,
                result || why.isEmpty() ? QStringLiteral("HTTP status %1").arg(status)
                                        : QStringLiteral("HTTP status %1, %2").arg(status).arg(why));
            // Even a reply that parses is discarded when the status is not 200.
            result.reset();
        } else if (!result) {
            setError(error, why);
        }
    }
    delete reply;
    return result;
}

bool IsNewerVersion(int version, const QByteArray& fileName)
{
    // An empty file name is never newer.
    if (fileName.isEmpty())
        return false;
    // Byte by byte, as the product always compared them: 4.10 is after 4.01,
    // and 4.0 (400) is before 4.01 because a prefix sorts first.
    return FormatVersion(version) < VersionFromFileName(fileName);
}

bool IsDownloadableAddress(const QByteArray& address)
{
    // StrictMode leaves the URL invalid when it holds characters a URL may not carry. Only http
    // and https with a host pass, so a relative path or another scheme does not.
    const QUrl url(DecodeAnsi(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        && !url.host().isEmpty();
}

bool CheckForUpdate(const UpdateCheckOptions& options, bool silent, const QByteArray& programName, int version,
    bool& newer, QByteArray& updateAddress)
{
    // The outputs are reset first, so every false return leaves them empty and `newer` false.
    updateAddress.clear();
    newer = false;
    if (options.busy)
        options.busy(true);
    std::optional<UrlUpdateFileReply> reply;
    // A malformed host gives no endpoint and is treated like a failed call; busy is still called
    // with true and then false.
    if (const std::optional<QUrl> endpoint = UsersServicesUrl(options.updateHost))
        reply = CallUrlUpdateFile(*endpoint, programName, version / 100, options.timeout);
    if (options.busy)
        options.busy(false);

    if (!reply) {
        if (!silent && options.dialogs)
            options.dialogs->showMessage(GetLangString(CheckFailedMessage));
        return false;
    }
    // A non-empty result is the service's own message for the user, and in that case the address
    // is not used.
    if (!reply->result.isEmpty()) {
        if (!silent && options.dialogs)
            options.dialogs->showMessage(reply->result);
        return false;
    }
    updateAddress = reply->urlUpdateFilename;
    // Only an address the agent can fetch is worth offering.
    newer = IsNewerVersion(version, UrlFileName(updateAddress)) && IsDownloadableAddress(updateAddress);
    return true;
}

} // namespace corvessa
