#include "net/discovery.h"

#ifdef _WIN32
#include <string>

#include "platform/windows/netview.h"
#endif

#include "common/folders.h"
#include "common/text.h"
#include "platform/process.h"

namespace corvessa {

QString BrowseHelperPath(const QString& programFolder)
{
    QString path = programFolder;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path + QLatin1String(BrowseHelperName);
}

QByteArray ShellQuote(const QByteArray& bytes)
{
    // Plain ASCII goes inside single quotes. A quote ends them for a moment,
    // and bytes above 127 are spelled by printf, so the command text stays
    // ASCII and reaches the shell unchanged whatever the locale.
    QByteArray quoted = "'";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'') {
            quoted += "'\\''";
        } else if (byte >= 0x80) {
            quoted += "'\"$(printf '\\" + QByteArray::number(byte, 8) + "')\"'";
        } else {
            quoted += c;
        }
    }
    return quoted + '\'';
}

QList<QByteArray> DomainsFromOutput(const QByteArray& output)
{
    QList<QByteArray> lines = SplitLines(output);
    if (lines.size() < 3)
        return lines;
    lines.removeFirst(); // the column heading
    QList<QByteArray> domains;
    for (const QByteArray& line : std::as_const(lines)) {
        const QByteArray name = TrimControls(line);
        if (!name.isEmpty() && !name.contains('.') && !name.contains('-'))
            domains.append(name);
    }
    return domains;
}

QList<QByteArray> ComputersFromOutput(const QByteArray& output)
{
    QList<QByteArray> computers;
    const QList<QByteArray> lines = SplitLines(output);
    for (const QByteArray& line : lines) {
        if (!line.startsWith("\\\\"))
            continue;
        const QByteArray rest = line.mid(2);
        const qsizetype blank = rest.indexOf(' ');
        computers.append(blank < 0 ? rest : rest.left(blank));
    }
    return computers;
}

NetworkBrowser::NetworkBrowser(QString helperPath, Runner run)
    : m_helperPath(std::move(helperPath))
    , m_run(std::move(run))
{
    if (!m_run)
        m_run = [](const QByteArray& command) { return RunCommandCapture(command); };
}

NetworkBrowser NetworkBrowser::forRunningProgram()
{
    return NetworkBrowser(BrowseHelperPath(ProgramFolderOf(executablePath())));
}

#ifdef _WIN32
// Windows has the browse command itself: net.exe, run by cmd.exe.
QByteArray NetworkBrowser::domainListCommand() const
{
    const std::string command = win32::NetViewDomainsCommand();
    return QByteArray(command.data(), qsizetype(command.size()));
}

QByteArray NetworkBrowser::domainComputersCommand(const QByteArray& domain) const
{
    // A name cmd.exe would read as syntax gives no command.
    const auto command = win32::NetViewComputersCommand(std::string_view(domain.constData(), size_t(domain.size())));
    return command ? QByteArray(command->data(), qsizetype(command->size())) : QByteArray();
}
#else
QByteArray NetworkBrowser::domainListCommand() const
{
    return ShellQuote(m_helperPath.toLocal8Bit()) + " /DOMAIN";
}

QByteArray NetworkBrowser::domainComputersCommand(const QByteArray& domain) const
{
    // The domain comes from the network: it must stay one argument, never
    // shell syntax.
    return ShellQuote(m_helperPath.toLocal8Bit()) + ' ' + ShellQuote("/DOMAIN:" + domain);
}
#endif

void NetworkBrowser::GetDomainList(QList<QByteArray>& list) const
{
    list = DomainsFromOutput(m_run(domainListCommand()));
}

void NetworkBrowser::ListDomainComputers(QList<QByteArray>& list) const
{
    list.clear();
    QList<QByteArray> domains;
    GetDomainList(domains);
    for (const QByteArray& domain : std::as_const(domains)) {
        const QByteArray command = domainComputersCommand(domain);
        if (!command.isEmpty()) // a domain name no command can carry
            list += ComputersFromOutput(m_run(command));
    }
}

} // namespace corvessa
