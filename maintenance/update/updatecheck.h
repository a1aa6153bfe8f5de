#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace corvessa {

class UserDialogs;

// The maker's users and update web service: a SOAP 1.1 document/literal
// service at a fixed path of the maker's host, of which the agent calls one
// operation, UrlUpdateFile.
inline constexpr char UsersServicesPath[] = "/UsersServices/UsersServices.asmx";
// The namespace a service carries when it declares none; the SOAPAction of
// an operation is this followed by the operation's name.
inline constexpr char UsersServicesNamespace[] = "http://tempuri.org/";
inline constexpr char UrlUpdateFileAction[] = "http://tempuri.org/UrlUpdateFile";

// A reply larger than this is not an answer of the service.
inline constexpr qsizetype MaxServiceReplyBytes = 1024 * 1024;

// The service's address for an update host given as "host", "host:port",
// "[v6]" or "[v6]:port" (port 80 when none). Nothing for an empty or
// malformed host.
std::optional<QUrl> UsersServicesUrl(const QByteArray& updateHost);

// The request envelope (UTF-8) for a program name and a whole version,
// with an empty update address.
QByteArray UrlUpdateFileRequest(const QByteArray& programName, int version);

struct UrlUpdateFileReply {
    QByteArray result; // a message for the user; empty: the address counts
    QByteArray urlUpdateFilename; // the address of the newer version's file
};

// Reads a reply envelope. A SOAP fault, a reply without the operation's
// response, a document type declaration or any malformed XML gives nothing
// and says why in `error`.
std::optional<UrlUpdateFileReply> ParseUrlUpdateFileReply(const QByteArray& xml, QString* error = nullptr);

// One blocking call of UrlUpdateFile, at most `timeout` long, waiting in an
// event loop that leaves user input for later. Any failure (no answer, an
// error status, a fault, a malformed or oversized reply) gives nothing.
std::optional<UrlUpdateFileReply> CallUrlUpdateFile(const QUrl& endpoint, const QByteArray& programName, int version,
    std::chrono::milliseconds timeout, QString* error = nullptr);

// Whether a file name carries a version after `version`: the display texts
// compared as byte strings, a prefix sorting first (401 against
// setup402.exe: "4.01" < "4.02").
bool IsNewerVersion(int version, const QByteArray& fileName);

// Where an update address may be downloaded from: plain or secure HTTP.
bool IsDownloadableAddress(const QByteArray& address);

struct UpdateCheckOptions {
    QByteArray updateHost;
    std::chrono::milliseconds timeout{10000};
    // Shows the service's message and message 437 when the check is not
    // silent; may be null for silent checks.
    UserDialogs* dialogs = nullptr;
    // Called with true before the call and false after it (the busy cursor).
    std::function<void(bool)> busy;
};

// Asks the service whether a newer version than `version` (times 100)
// exists. True only when the service answered with an empty message;
// `newer` only then, and only when the address names a newer version that
// can be downloaded. `updateAddress` is the address returned (empty unless
// the call succeeded).
bool CheckForUpdate(const UpdateCheckOptions& options, bool silent, const QByteArray& programName, int version,
    bool& newer, QByteArray& updateAddress);

} // namespace corvessa
