#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

// The update web service's side of the reference server: which installer
// of a folder is the newest, and the SOAP messages of UrlUpdateFile.
namespace corvessa::server {

class HttpServer;

// The installer of `program` in `folder` with the newest version: a regular,
// visible file whose name begins with the program name (case of A to Z
// ignored), the version read from its name as the agent reads it
// (CorvessaPrinterMonitor402.exe is 4.02). Among equal versions the name
// that sorts last wins. "" when there is none.
QString NewestInstaller(const QString& folder, const QByteArray& program);

// Whether `name` is a file the folder offers for download: exactly the name
// of a regular, visible file in it, nothing with a path in it.
bool IsOfferedFile(const QString& folder, const QString& name);

struct UrlUpdateFileCall {
    QByteArray program;
    int version = 0;
};

// Reads a UrlUpdateFile request envelope; nothing (and why) when it is not
// one: malformed XML, a document type, another operation, a version that is
// not a whole number.
std::optional<UrlUpdateFileCall> ParseUrlUpdateFileCall(const QByteArray& body, QString* error = nullptr);

// The response envelope: the message for the user and the update address.
QByteArray UrlUpdateFileResponse(const QString& result, const QString& address);

// A SOAP 1.1 fault envelope ("soap:Client" or "soap:Server").
QByteArray SoapFault(const QString& code, const QString& text);

// The update service on the HTTP side, one request per connection:
//   POST /UsersServices/UsersServices.asmx  UrlUpdateFile (SOAP 1.1),
//       answering with the newest installer of `folder`;
//   GET /updates/NAME  the folder's file NAME, by its exact name.
void InstallUpdateService(HttpServer& server, const QString& folder);

} // namespace corvessa::server
