#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "server/httpserver.h"

// What every answer of the console is made of: its guarding headers, JSON
// replies and errors. The console's features share them.
namespace corvessa::server {

// With the console's security headers; `cacheable` allows a revalidated copy.
HttpResponse Guarded(HttpResponse response, bool cacheable = false);
HttpResponse JsonReply(int status, QByteArray body);
HttpResponse JsonReply(int status, const QJsonObject& body);
// {"error": text}.
HttpResponse ErrorReply(int status, const QString& text);
HttpResponse NotAllowed(const QByteArray& allow);
// A 503 for the browser; the store's own words go to the server's log.
HttpResponse StoreTrouble(const QString& why);
// A file the browser saves as `fileName` (ASCII).
HttpResponse Download(const QByteArray& contentType, const QByteArray& fileName, QByteArray body);
bool IsGet(const HttpRequest& request);
// The request's body as a JSON object; nullopt, with why, for anything else.
std::optional<QJsonObject> JsonBody(const HttpRequest& request, QString* why);

} // namespace corvessa::server
