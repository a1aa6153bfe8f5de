#pragma once

#include <QByteArray>
#include <QString>

namespace corvessa::test {

// A loopback address of the running test's own, for a server that must
// listen on a fixed port: one of 65,024 in 127.<block>.x.y, chosen by the
// test's name, what it is for and the attempt, so that tests ctest runs side
// by side almost never share one (250 addresses were too few: two running
// at once met). Another `purpose` or `attempt` gives another address.
QString LoopbackAddress(const QByteArray& purpose = {}, int attempt = 0);

} // namespace corvessa::test
