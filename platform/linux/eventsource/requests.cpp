/*
 * Builds the Get-Jobs and CUPS-Get-Printers requests and reads their answers into the lists the
 * rest of the event source uses. ListsOf binds both readers to one link and stop signal, so
 * callers hold only a CupsLists. Each reader gives nullopt when cupsd was not reached or answered
 * with an error other than not-found, which reads as an empty list.
 */
#include "platform/linux/eventsource/requests.h"

#include <limits>

#include <cups/cups.h>

// Messages below warning of this category are off unless enabled, such as the reconciler's debug
// lines.
Q_LOGGING_CATEGORY(lcCupsEvents, "corvessa.cups", QtWarningMsg)

namespace corvessa::cups {

namespace {

const char* const ListedJobAttributes[] = {
    "job-id",
    "job-state",
    "job-printer-uri",
    "time-at-creation",
    "job-impressions-completed",
};

// The printers' names; nullopt when cupsd did not answer.
std::optional<std::set<QByteArray>> ListPrinters(CupsLink& link, const StopSignal* stop)
{
    ipp_t* ipp = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    Connection::Answer answer = link.send(ipp, stop, RequestLimit, true);
    if (!answer.reached)
        return std::nullopt;
    std::set<QByteArray> names;
    // Not-found is an empty set, not a failure: a printer list read then closes every watch
    // instead of keeping them.
    if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
        return names;
    if (!answer.ok())
        return std::nullopt;
    for (const QByteArray& name : ReadPrinterNames(answer.ipp.get()))
        names.insert(name);
    return names;
}

std::optional<QList<ListedJob>> ListJobs(CupsLink& link, const StopSignal* stop, const char* which)
{
    Connection::Answer answer = link.send(NewJobListRequest(which), stop, RequestLimit, true);
    if (!answer.reached)
        return std::nullopt;
    if (answer.status == IPP_STATUS_ERROR_NOT_FOUND)
        return QList<ListedJob>();
    if (!answer.ok())
        return std::nullopt;
    return ReadJobList(answer.ipp.get());
}

} // namespace

ipp_t* NewJobListRequest(const char* which, std::optional<quint32> firstJobId)
{
    ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_JOBS, "printer-uri", ServerUri());
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
    if (firstJobId)
        ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "first-job-id",
            int(std::min<quint32>(*firstJobId, quint32(std::numeric_limits<int>::max()))));
    ippAddStrings(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(ListedJobAttributes)),
        nullptr, ListedJobAttributes);
    return ipp;
}

CupsLists ListsOf(CupsLink& link, const StopSignal* stop)
{
    // The lambdas hold `link` by reference: it must outlive the returned lists.
    return {
        [&link, stop](const char* which) { return ListJobs(link, stop, which); },
        [&link, stop] { return ListPrinters(link, stop); },
    };
}

} // namespace corvessa::cups
