#include "platform/process.h"

#include <csignal>
#include <unistd.h>

#include <QFileInfo>
#include <QProcess>

namespace corvessa {

QString executablePath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QByteArray RunCommandCapture(const QByteArray& command, const CaptureSettings& settings)
{
    // The text goes to the interpreter as one argument, which cannot carry a NUL.
    if (command.contains('\0'))
        return {};
    QProcess process;
    process.setProgram(settings.shell);
    process.setArguments({QStringLiteral("-c"), QString::fromLocal8Bit(command)});
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A hidden command has nobody to type to: it must never wait for input.
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so a command that hangs can be ended together
    // with whatever it started.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(settings.timeoutMs))
        return {};
    const qint64 group = process.processId();
    if (!process.waitForFinished(settings.timeoutMs)) {
        if (group > 0)
            ::kill(pid_t(-group), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
    }
    return CutPiecesAtNul(process.readAll());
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

QByteArray BrowseDomainsCommand(const QString& helperPath)
{
    return ShellQuote(helperPath.toLocal8Bit()) + " /DOMAIN";
}

QByteArray BrowseComputersCommand(const QString& helperPath, const QByteArray& domain)
{
    // The domain comes from the network: it must stay one argument, never
    // shell syntax.
    return ShellQuote(helperPath.toLocal8Bit()) + ' ' + ShellQuote("/DOMAIN:" + domain);
}

} // namespace corvessa
