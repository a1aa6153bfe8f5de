#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace corvessa::test {

class TempHome;

// The environment of an agent started as a process: offscreen, with every
// folder it reads or writes inside `home`, never the real user's. With a
// `dialogLog` its dialogs are written to that file instead of shown.
QProcessEnvironment agentEnvironment(const TempHome& home, const QString& dialogLog = {});

} // namespace corvessa::test
