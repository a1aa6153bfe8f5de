#pragma once

#include <QtGlobal>

namespace corvessa::test {

// TCP connections that process `pid` holds open to a port on this
// computer (any loopback address); -1 when its descriptors cannot be read.
int EstablishedConnections(qint64 pid, int port);

} // namespace corvessa::test
