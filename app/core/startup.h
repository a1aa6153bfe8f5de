#pragma once

#include <QString>
#include <QStringList>

#include "platform/shellfolders.h"

namespace corvessa {

// Creates the maker and product folders the agent and its siblings share.
// The per-user ones are skipped for the server program (its executable path
// holds "CORVESSASERVER"). Returns the folders that could not be created.
QStringList InitializeDataFolders(
    const QString& executablePath, const SpecialFolderSource& folders = systemSpecialFolders());

} // namespace corvessa

namespace corvessa {

// Copies the default INI to `iniPath` when no file is there yet; never
// overwrites. The default is the one of the program folder, else that of
// the common product folder, where a system package keeps it (an INI has
// no place among the programs there). True when a copy was made.
bool CopyDefaultIni(
    const QString& programFolder, const QString& iniPath, const SpecialFolderSource& folders = systemSpecialFolders());

} // namespace corvessa
