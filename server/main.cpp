/*
 * Sets up a Qt core application named corvessaserver with the program's formatted version, then
 * hands its arguments to RunCommandLine and returns its exit code.
 */
#include <QCoreApplication>

#include "common/product.h"
#include "common/text.h"
#include "server/commandline.h"

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvessaserver"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(corvessa::FormatVersion(corvessa::ProgramVersion)));
    return corvessa::server::RunCommandLine(QCoreApplication::arguments());
}
