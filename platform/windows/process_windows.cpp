/*
 * Gives the platform process helpers their Windows form by handing the work to the win32 layer.
 * Paths are converted between native backslashes and Qt's forward slashes. Commands run through
 * the configured shell with their output captured, and the network browse commands come ready-made
 * from the net view builders.
 */
#include "platform/process.h"

#include <algorithm>
#include <string>

#include <QDir>

#include "platform/windows/netview.h"
#include "platform/windows/win32api.h"

namespace corvessa {

QString executablePath()
{
    return QDir::fromNativeSeparators(QString::fromStdWString(win32::ExecutablePath()));
}

QByteArray RunCommandCapture(const QByteArray& command, const CaptureSettings& settings)
{
    // A command with an embedded NUL gives an empty result, the same as a failed run.
    if (command.contains('\0'))
        return {};
    // A negative timeout is clamped to zero before the unsigned cast.
    const auto output = win32::RunCaptured(QDir::toNativeSeparators(settings.shell).toStdWString(),
        QString::fromLocal8Bit(command).toStdWString(), static_cast<std::uint32_t>(std::max(settings.timeoutMs, 0)));
    if (!output)
        return {};
    return CutPiecesAtNul(QByteArray(output->data(), static_cast<qsizetype>(output->size())));
}

// Windows has the browse command itself: net.exe, run by cmd.exe.
QByteArray BrowseDomainsCommand(const QString&)
{
    const std::string command = win32::NetViewDomainsCommand();
    return QByteArray(command.data(), qsizetype(command.size()));
}

QByteArray BrowseComputersCommand(const QString&, const QByteArray& domain)
{
    // A name cmd.exe would read as syntax gives no command.
    const auto command = win32::NetViewComputersCommand(std::string_view(domain.constData(), size_t(domain.size())));
    return command ? QByteArray(command->data(), qsizetype(command->size())) : QByteArray();
}

} // namespace corvessa
