#include "platform/process.h"

#include <QFileInfo>

namespace corvessa {

QString executablePath()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

} // namespace corvessa
