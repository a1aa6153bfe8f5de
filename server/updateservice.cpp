#include "server/updateservice.h"

#include <QDir>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include "common/text.h"

namespace corvessa::server {
namespace {

const QString SoapNamespace = QStringLiteral("http://schemas.xmlsoap.org/soap/envelope/");
const QString ServiceNamespace = QStringLiteral("http://tempuri.org/");

bool isOffered(const QFileInfo& info)
{
    return info.isFile() && !info.isSymLink() && !info.fileName().startsWith(QLatin1Char('.'));
}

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
    if (program.isEmpty())
        return {};
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    QString best;
    QByteArray bestVersion;
    for (const QFileInfo& info : entries) {
        const QByteArray name = info.fileName().toUtf8();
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
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0))
        || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot);
    return names.contains(name) && isOffered(QFileInfo(QDir(folder).filePath(name)));
}

std::optional<UrlUpdateFileCall> ParseUrlUpdateFileCall(const QByteArray& body, QString* error)
{
    const auto fail = [error](const QString& why) -> std::optional<UrlUpdateFileCall> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QXmlStreamReader xml(body);
    std::optional<UrlUpdateFileCall> call;
    bool sawProgram = false;
    bool sawVersion = false;
    int depth = 0;
    int operationDepth = -1;
    QString inside;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            return fail(QStringLiteral("a document type is not accepted"));
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1 && (xml.name() != QLatin1String("Envelope") || xml.namespaceUri() != SoapNamespace))
                return fail(QStringLiteral("not a SOAP 1.1 envelope"));
            if (depth == 2 && xml.namespaceUri() == SoapNamespace && xml.name() != QLatin1String("Body")
                && xml.name() != QLatin1String("Header"))
                return fail(QStringLiteral("unexpected element %1 in the envelope").arg(xml.name()));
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
                    call->version = text.trimmed().toInt(&ok);
                    if (!ok)
                        return fail(QStringLiteral("versione is not a whole number"));
                    sawVersion = true;
                }
            }
            break;
        case QXmlStreamReader::EndElement:
            if (depth == operationDepth)
                operationDepth = 0;
            --depth;
            break;
        default:
            break;
        }
    }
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

} // namespace corvessa::server
