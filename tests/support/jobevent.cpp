/*
 * Builds a JobInformation for tests: job `id` on "Office" from \\pc01, two copies, every page
 * printed.
 */
#include "tests/support/jobevent.h"

namespace corvessa::test {

JobInformation jobEvent(quint32 id, quint8 state, qint32 pages, const QByteArray& document)
{
    JobInformation j(0, "Office", "", "", "");
    j.jobId = id;
    j.machineName = "\\\\pc01";
    j.document = document;
    j.state = state;
    j.totalPages = pages;
    j.pagesPrinted = pages;
    j.copies = 2;
    return j;
}

} // namespace corvessa::test
