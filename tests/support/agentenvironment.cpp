#include "tests/support/agentenvironment.h"

#include "tests/support/temphome.h"

namespace corvessa::test {

QProcessEnvironment agentEnvironment(const TempHome& home, const QString& dialogLog)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!dialogLog.isEmpty())
        env.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
    // Named outright rather than inherited: the variables of the process
    // are those of whichever home was made last.
    env.insert(QStringLiteral("HOME"), home.home());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.config());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.data());
    // The home's common folder only: nothing of an installed copy is read.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), home.commonData());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.runtime());
    return env;
}

} // namespace corvessa::test
