#pragma once

#include <QByteArray>

#include "monitor/printersmonitor.h"

namespace corvessa::test {

// A job on the "Office" printer as the monitor hands it to the engine:
// sent from \\pc01, two copies, `pages` printed of as many.
JobInformation jobEvent(
    quint32 id, quint8 state, qint32 pages = 0, const QByteArray& document = QByteArrayLiteral("Fattura.pdf"));

} // namespace corvessa::test
