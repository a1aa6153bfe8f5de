#include "platform/process.h"

#include <algorithm>

#include <QDir>

#include "platform/windows/win32api.h"

namespace corvessa {

QString executablePath()
{
    return QDir::fromNativeSeparators(QString::fromStdWString(win32::ExecutablePath()));
}

QByteArray RunCommandCapture(const QByteArray& command, const CaptureSettings& settings)
{
    if (command.contains('\0'))
        return {};
    const auto output = win32::RunCaptured(QDir::toNativeSeparators(settings.shell).toStdWString(),
        QString::fromLocal8Bit(command).toStdWString(), static_cast<std::uint32_t>(std::max(settings.timeoutMs, 0)));
    if (!output)
        return {};
    return CutPiecesAtNul(QByteArray(output->data(), static_cast<qsizetype>(output->size())));
}

} // namespace corvessa
