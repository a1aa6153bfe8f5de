#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "platform/process.h"

// The computer list of the network search: what the browse command prints,
// domain by domain, read as the Windows browse command's output is read.
// Qt Core only; the notice and search dialogs live in the widgets half.
namespace corvessa {

// The browse helper shipped next to the agent executable.
inline constexpr char BrowseHelperName[] = "corvessa-netview";

QString BrowseHelperPath(const QString& programFolder);

// The rules over the printed output, one command's output at a time.
// Domains: three lines or more lose the heading; the rest are trimmed and
// kept unless empty or holding "." or "-". Fewer lines stay as they came.
QList<QByteArray> DomainsFromOutput(const QByteArray& output);
// Computers: lines beginning with two backslashes, without them, cut at the
// first blank.
QList<QByteArray> ComputersFromOutput(const QByteArray& output);

class NetworkBrowser {
public:
    // Runs one command text through the shell and returns what it printed.
    using Runner = std::function<QByteArray(const QByteArray& command)>;

    // `helperPath` is the browse helper to run; `run` defaults to
    // RunCommandCapture.
    explicit NetworkBrowser(QString helperPath, Runner run = Runner());

    // The helper next to the running executable.
    static NetworkBrowser forRunningProgram();

    // The command texts: "/DOMAIN" and "/DOMAIN:" + the domain. On Windows
    // they are net.exe's own (net.exe view ...), and a domain name cmd.exe
    // would read as syntax gives an empty command, which is not run.
    QByteArray domainListCommand() const;
    QByteArray domainComputersCommand(const QByteArray& domain) const;

    void GetDomainList(QList<QByteArray>& list) const;
    // Every domain's computers in domain order; a computer listed in two
    // domains is there twice.
    void ListDomainComputers(QList<QByteArray>& list) const;

private:
    QString m_helperPath;
    Runner m_run;
};

} // namespace corvessa
