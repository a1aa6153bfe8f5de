/*
 * Serves the update web service from one folder: a SOAP 1.1 POST asking for a program's newest
 * installer, answered with a download address, and a GET that streams a file of that folder.
 * InstallUpdateService binds both routes to the folder. urlUpdateFile checks the SOAPAction,
 * parses the envelope with ParseUrlUpdateFileCall, picks the file with NewestInstaller and builds
 * the address from the local address the request arrived on. download sends only names
 * IsOfferedFile accepts, streaming them through FileBody. Every response here asks for the
 * connection to be closed.
 */
#include "server/updateservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "common/text.h"
#include "server/httpserver.h"
#include "server/listenaddress.h"

namespace corvessa::server {
namespace {

constexpr char ServicePath[] = "/UsersServices/UsersServices.asmx";
constexpr char DownloadPrefix[] = "/updates/";
constexpr char ExpectedAction[] = "http://tempuri.org/UrlUpdateFile";

const QString SoapNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString ServiceNamespace = QStringLiteral("http://tempuri.org/");

// A regular file, not a symlink, whose name has no leading dot: the one rule both the chosen
// installer and the downloads follow, so an address handed out can always be fetched.
bool isOffered(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink() && !info.fileName().startsWith(QLatin1Char('.'));
}

// Writes the declaration, the xsi, xsd and soap prefixes and opens Envelope and Body; callers add
// their element and writeEndDocument closes all that is open.
void startEnvelope(QXmlStreamWriter& xml)
{
    xml.writeStartDocument();
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema-instance"), QStringLiteral("xsi"));
    xml.writeNamespace(QStringLiteral("http://www.w3.org/2001/XMLSchema"), QStringLiteral("xsd"));
    xml.writeNamespace(SoapNamespace, QStringLiteral("soap"));
    xml.writeStartElement(SoapNamespace, QStringLiteral("Envelope"));
    xml.writeStartElement(SoapNamespace, QStringLiteral("Body"));
}

} // namespace

QString NewestInstaller(const QString& folder, const QByteArray& program)
{
    // An empty program name is an empty prefix, which every file would match.
    if (program.isEmpty())
        return {};
    // Name order is what lets a later name win among equal versions; symlinked files still come
    // back here and are dropped by isOffered.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    QString best;
    QByteArray bestVersion;
    for (const QFileInfo& info : entries) {
        const QByteArray name = info.fileName().toUtf8();
        // A name shorter than the program yields a shorter prefix, which cannot compare equal.
        if (!isOffered(info) || !SameTextAscii(name.left(program.size()), program))
            continue;
        const QByteArray version = VersionFromFileName(name);
        // Sorted by name, so a later equal version replaces an earlier one.
        if (best.isEmpty() || !(version < bestVersion)) {
            best = info.fileName();
            bestVersion = version;
        }
    }
    return best;
}

bool IsOfferedFile(const QString& folder, const QString& name)
{
    // Separators, NUL, "." and ".." are refused before the disk is read.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0))
        || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The name must be in the listing exactly, so a name differing only in case matches nothing
    // even on a file system that would open it.
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
    return names.contains(name) && isOffered(QFileInfo(QDir(folder).filePath(name)));
}

std::optional<UrlUpdateFileCall> ParseUrlUpdateFileCall(const QByteArray& body, QString* error)
{
    // Stores the reason only when the caller passed somewhere for it.
    const auto fail = [error](const QString& why) -> std::optional<UrlUpdateFileCall> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QXmlStreamReader xml(body);
    std::optional<UrlUpdateFileCall> call;
    bool sawProgram = false;
    bool sawVersion = false;
    // depth counts open elements: 1 is Envelope, 2 Body or Header, 3 the operation. operationDepth
    // stays -1 until UrlUpdateFile is found, then holds 3, and becomes 0 once it closes.
    int depth = 0;
    int operationDepth = -1;
    QString inside;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        // No document type is read, so no entity declarations are either.
        case QXmlStreamReader::DTD:
            return fail(QStringLiteral("a document type is not accepted"));
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1 && (xml.name() != QLatin1String("Envelope") || xml.namespaceUri() != SoapNamespace))
                return fail(QStringLiteral("not a SOAP 1.1 envelope"));
            // Depth-2 elements of other namespaces are passed over; only SOAP ones other than Body
            // and Header fail.
            if (depth == 2 && xml.namespaceUri() == SoapNamespace && xml.name() != QLatin1String("Body")
                && xml.name() != QLatin1String("Header"))
                return fail(QStringLiteral("unexpected element %1 in the envelope").arg(xml.name()));
            // Only the first UrlUpdateFile counts; a later one is read past.
            if (depth == 3 && xml.namespaceUri() == ServiceNamespace && xml.name() == QLatin1String("UrlUpdateFile")
                && !call) {
                call = UrlUpdateFileCall{};
                operationDepth = depth;
            } else if (operationDepth > 0 && depth == operationDepth + 1) {
                inside = xml.name().toString();
                const QString text = xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
                --depth;
                if (xml.hasError())
                    break;
                if (inside == QLatin1String("nomeProgramma")) {
                    call->program = text.toUtf8();
                    sawProgram = true;
                } else if (inside == QLatin1String("versione")) {
                    bool ok = false;
                    // " 402 " gives 402; "4.02" fails.
                    call->version = text.trimmed().toInt(&ok);
                    if (!ok)
                        return fail(QStringLiteral("versione is not a whole number"));
                    sawVersion = true;
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            // With operationDepth at 0 the "> 0" test stops treating later elements as the
            // operation's children.
            if (depth == operationDepth)
                operationDepth = 0;
            --depth;
            break;
        default:
            break;
        }
    }
    // Also catches a readElementText failure: its break leaves the switch, and the reader reports
    // atEnd once it has an error.
    if (xml.hasError())
        return fail(QStringLiteral("malformed XML: %1").arg(xml.errorString()));
    if (!call)
        return fail(QStringLiteral("the body holds no UrlUpdateFile"));
    if (!sawProgram || !sawVersion)
        return fail(QStringLiteral("UrlUpdateFile wants nomeProgramma and versione"));
    return call;
}

QByteArray UrlUpdateFileResponse(const QString& result, const QString& address)
{
    QByteArray body;
    QXmlStreamWriter xml(&body);
    startEnvelope(xml);
    xml.writeStartElement(QStringLiteral("UrlUpdateFileResponse"));
    // Declared on the response element, so it and its two unprefixed children fall in the service
    // namespace.
    xml.writeDefaultNamespace(ServiceNamespace);
    xml.writeTextElement(QStringLiteral("UrlUpdateFileResult"), result);
    xml.writeTextElement(QStringLiteral("urlUpdateFilename"), address);
    xml.writeEndDocument();
    return body;
}

QByteArray SoapFault(const QString& code, const QString& text)
{
    QByteArray body;
    QXmlStreamWriter xml(&body);
    startEnvelope(xml);
    xml.writeStartElement(SoapNamespace, QStringLiteral("Fault"));
    xml.writeTextElement(QStringLiteral("faultcode"), code);
    xml.writeTextElement(QStringLiteral("faultstring"), text);
    xml.writeEndDocument();
    return body;
}

namespace {

// A file sent as it is read: a file that shrinks meanwhile cuts the
// connection rather than padding the body.
class FileBody : public HttpBodySource {
public:
    explicit FileBody(const QString& path)
        : m_file(path)
    {
    }
    bool open()
    {
        if (!m_file.open(QIODevice::ReadOnly))
            return false;
        // The size at opening caps what is sent, so a file that grows meanwhile is not read past
        // it.
        m_left = m_file.size();
        return true;
    }
    qint64 read(char* buffer, qint64 size) override
    {
        if (m_left == 0)
            return 0;
        const qint64 got = m_file.read(buffer, std::min(size, m_left));
        // Nothing read while bytes are still owed means the file shrank; -1 ends the transfer.
        if (got <= 0)
            return -1;
        m_left -= got;
        return got;
    }
    std::optional<qint64> length() const override
    {
        return m_file.size();
    }

private:
    QFile m_file;
    qint64 m_left = 0;
};

HttpResponse notAllowed(const QByteArray& allow, const QByteArray& text)
{
    HttpResponse refused = HttpResponse::text(405, text);
    refused.addHeader("Allow", allow);
    refused.close = true;
    return refused;
}

HttpResponse soap(int status, const QByteArray& envelope)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "text/xml; charset=utf-8";
    response.body = envelope;
    response.close = true;
    return response;
}

HttpResponse urlUpdateFile(const HttpRequest& request, const QString& folder)
{
    if (request.method != "POST")
        return notAllowed("POST", "POST a SOAP 1.1 request here.\n");
    const auto fault
        = [](const char* code, const QString& text) { return soap(500, SoapFault(QLatin1String(code), text)); };
    QByteArray action = request.header("soapaction");
    // A quoted action loses one pair of quotes before comparing; a lone quote character stays as
    // it is.
    if (action.size() >= 2 && action.startsWith('"') && action.endsWith('"'))
        action = action.mid(1, action.size() - 2);
    if (action != ExpectedAction)
        return fault("soap:Client", QStringLiteral("Unknown SOAPAction \"%1\".").arg(QString::fromUtf8(action)));
    QString why;
    const std::optional<UrlUpdateFileCall> call = ParseUrlUpdateFileCall(request.body, &why);
    if (!call)
        return fault("soap:Client", why);
    // A missing folder is the server's fault, unlike a folder that has no installer.
    if (!QDir(folder).exists())
        return fault("soap:Server", QStringLiteral("The update folder is missing."));
    const QString newest = NewestInstaller(folder, call->program);
    QString address;
    // The scheme and local address of this request make the agent fetch from the listener it
    // reached. Unreserved characters stay; others are percent-encoded, so "Monitor 402.exe"
    // becomes "Monitor%20402.exe". With no installer the address stays empty and the answer is
    // still 200.
    if (!newest.isEmpty())
        address = QStringLiteral("%1://%2%3%4")
                      .arg(QLatin1String(request.secure ? "https" : "http"),
                          FormatListenAddress(request.localAddress, request.localPort), QLatin1String(DownloadPrefix),
                          QString::fromLatin1(QUrl::toPercentEncoding(newest, "-._~")));
    // The message for the user is always empty.
    return soap(200, UrlUpdateFileResponse(QString(), address));
}

HttpResponse download(const HttpRequest& request, const QString& folder)
{
    if (request.method != "GET")
        return notAllowed("GET", "Files are fetched with GET.\n");
    HttpResponse missing = HttpResponse::text(404, "No such file.\n");
    missing.close = true;
    // sizeof counts the terminating NUL, hence the -1: the nine characters of "/updates/" are
    // dropped and the rest is the name.
    const QString name = QString::fromUtf8(request.path.mid(qsizetype(sizeof DownloadPrefix) - 1));
    if (!IsOfferedFile(folder, name))
        return missing;
    // Shared because the response keeps the source after this function returns.
    auto body = std::make_shared<FileBody>(QDir(folder).filePath(name));
    if (!body->open()) {
        HttpResponse failed = HttpResponse::text(500, "The file cannot be read.\n");
        failed.close = true;
        return failed;
    }
    HttpResponse response;
    response.contentType = "application/octet-stream";
    response.source = std::move(body);
    response.close = true;
    return response;
}

} // namespace

void InstallUpdateService(HttpServer& server, const QString& folder)
{
    // Each route keeps its own copy of the folder path.
    server.route(ServicePath, [folder](const HttpRequest& request) { return urlUpdateFile(request, folder); });
    server.route(DownloadPrefix, [folder](const HttpRequest& request) { return download(request, folder); });
}

} // namespace corvessa::server
