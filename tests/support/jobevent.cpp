#include "tests/support/jobevent.h"

namespace corvessa::test {

TQVJobInformation jobEvent(quint32 id, quint8 state, qint32 pages, const QByteArray& document)
{
    TQVJobInformation j(0, "Office", "", "", "");
    j.JobId = id;
    j.MachineName = "\\\\pc01";
    j.Document = document;
    j.State = state;
    j.TotalPages = pages;
    j.PagesPrinted = pages;
    j.Copies = 2;
    return j;
}

} // namespace corvessa::test
