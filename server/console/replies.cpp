/*
 * Builders for the console's HTTP answers: every JSON reply, error and download passes through
 * Guarded, so each carries the same security headers, and errors take the shape {"error": text}.
 * IsGet and JsonBody read requests.
 */
#include "server/console/replies.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

namespace corvessa::server {
namespace {

// Only this server's own origin may supply scripts, styles, fonts and fetched data; images may
// also be data: URLs, and no page may frame the console.
const QByteArray ContentSecurityPolicy
    = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
      "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

} // namespace

HttpResponse Guarded(HttpResponse response, bool cacheable)
{
    response.addHeader("Content-Security-Policy", ContentSecurityPolicy);
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Frame-Options", "DENY");
    response.addHeader("Referrer-Policy", "no-referrer");
    // no-cache lets the browser keep a copy it must revalidate before use; no-store keeps nothing.
    response.addHeader("Cache-Control", cacheable ? "no-cache" : "no-store");
    return response;
}

HttpResponse JsonReply(int status, QByteArray body)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    response.body = std::move(body);
    return Guarded(response);
}

HttpResponse JsonReply(int status, const QJsonObject& body)
{
    return JsonReply(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

HttpResponse ErrorReply(int status, const QString& text)
{
    return JsonReply(status, QJsonObject{{QStringLiteral("error"), text}});
}

HttpResponse NotAllowed(const QByteArray& allow)
{
    // Allow lists the methods this path takes, and the same text goes into the error message.
    HttpResponse response = ErrorReply(405, QStringLiteral("Use %1 here.").arg(QString::fromLatin1(allow)));
    response.addHeader("Allow", allow);
    return response;
}

// The store's own words stay in the server's log: they may tell its
// layout, and they help no one at the browser.
HttpResponse StoreTrouble(const QString& why)
{
    qWarning().noquote() << QStringLiteral("console: the store failed: %1").arg(why);
    return ErrorReply(503, QStringLiteral("The store cannot answer now. Try again shortly."));
}

HttpResponse Download(const QByteArray& contentType, const QByteArray& fileName, QByteArray body)
{
    HttpResponse response;
    response.contentType = contentType;
    response.body = std::move(body);
    // fileName lands inside the quotes as it is given.
    response.addHeader("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    return Guarded(response);
}

bool IsGet(const HttpRequest& request)
{
    // HEAD is served like GET.
    return request.method == "GET" || request.method == "HEAD";
}

std::optional<QJsonObject> JsonBody(const HttpRequest& request, QString* why)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parsed);
    // A malformed body and valid JSON that is an array or a bare value are refused alike.
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) {
        *why = QStringLiteral("The request is not a JSON object.");
        return std::nullopt;
    }
    return document.object();
}

} // namespace corvessa::server
