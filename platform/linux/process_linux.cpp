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

} // namespace corvessa
