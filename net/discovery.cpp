/*
 * Turns what the browse helper prints into domain and computer names, and runs the helper through
 * a runner that can be replaced. NetworkBrowser keeps the helper path and the runner.
 * ListDomainComputers first lists the domains with one command, then runs one command per domain
 * and joins the parsed computer names in domain order. The two parse functions work only on the
 * printed text, so captured output can be checked without running anything.
 */
#include "net/discovery.h"

#include "common/folders.h"
#include "common/text.h"
#include "platform/process.h"

namespace corvessa {

// A slash is added only when it is missing, so "C:/prog" and "C:/prog/" both give "C:/prog/"
// followed by BrowseHelperName.
QString BrowseHelperPath(const QString& programFolder)
{
    QString path = programFolder;
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path + QLatin1String(BrowseHelperName);
}

QList<QByteArray> DomainsFromOutput(const QByteArray& output)
{
    QList<QByteArray> lines = SplitLines(output);
    // With fewer than three lines the split lines come back as they are: the heading stays and
    // nothing is filtered.
    if (lines.size() < 3)
        return lines;
    lines.removeFirst(); // the column heading
    QList<QByteArray> domains;
    for (const QByteArray& line : std::as_const(lines)) {
        const QByteArray name = TrimControls(line);
        // A dashed separator line, or a sentence ending in a period, is dropped here because it
        // holds '-' or '.'.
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
        // "\\PC01   comment" gives "PC01"; a line with no blank keeps everything after the
        // backslashes.
        computers.append(blank < 0 ? rest : rest.left(blank));
    }
    return computers;
}

NetworkBrowser::NetworkBrowser(QString helperPath, Runner run)
    : m_helperPath(std::move(helperPath))
    , m_run(std::move(run))
{
    // An empty runner falls back to the real command capture, so a caller only passes one to
    // replace it.
    if (!m_run)
        m_run = [](const QByteArray& command) { return RunCommandCapture(command); };
}

NetworkBrowser NetworkBrowser::forRunningProgram()
{
    return NetworkBrowser(BrowseHelperPath(ProgramFolderOf(executablePath())));
}

QByteArray NetworkBrowser::domainListCommand() const
{
    return BrowseDomainsCommand(m_helperPath);
}

QByteArray NetworkBrowser::domainComputersCommand(const QByteArray& domain) const
{
    return BrowseComputersCommand(m_helperPath, domain);
}

void NetworkBrowser::GetDomainList(QList<QByteArray>& list) const
{
    // The list is assigned, not appended to, so whatever the caller passed in is replaced.
    list = DomainsFromOutput(m_run(domainListCommand()));
}

void NetworkBrowser::ListDomainComputers(QList<QByteArray>& list) const
{
    // Cleared first, so when no domain is found the caller gets an empty list rather than old
    // names.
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
