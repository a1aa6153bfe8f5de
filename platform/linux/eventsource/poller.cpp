/*
 * Pulls one subscription's events from cupsd with Get-Notifications and picks the wait before the
 * next pull. It tracks the next sequence number to ask for and the time events last came.
 * restart() must follow each new subscription so that numbering starts again. pull() reports
 * events, a gap, a lost answer or an ended subscription, and the caller decides what follows.
 */
#include "platform/linux/eventsource/poller.h"

#include <limits>
#include <utility>

#include <cups/cups.h>

namespace corvessa::cups {

Poller::Poller(CupsLink& link, const StopSignal& abort, std::chrono::milliseconds busyPoll,
    std::chrono::milliseconds idlePoll, Now now)
    : m_link(link)
    , m_abort(abort)
    , m_busyPoll(busyPoll)
    , m_idlePoll(idlePoll)
    , m_now(std::move(now))
{
}

void Poller::restart()
{
    // A new subscription numbers its events from 1. Noting events now makes interval() busy for
    // BusyAfterEvents.
    m_nextSequence = 1;
    noteEvents();
}

void Poller::noteEvents()
{
    m_lastEvent = m_now();
}

Poller::Pulled Poller::pull(int subscriptionId)
{
    ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_NOTIFICATIONS, "printer-uri", ServerUri());
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-ids", subscriptionId);
    // Past the last number cupsd can give: ask for that one, it is dropped as seen.
    const int sequence = int(std::min<qint64>(m_nextSequence, std::numeric_limits<int>::max()));
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-sequence-numbers", sequence);
    // If the generation changes during the send, the link reconnected, so even a reached answer
    // may come from another cupsd and counts as lost.
    const int generation = m_link.generation();
    Connection::Answer answer = m_link.send(ipp, &m_abort, RequestLimit, true);
    qCDebug(lcCupsEvents) << "poll" << subscriptionId << m_nextSequence << answer.reached << Qt::hex << answer.status;
    Pulled pulled;
    if (!answer.reached || m_link.generation() != generation) {
        pulled.lost = true;
        // With a lost answer, ended is set only when cupsd answered not-found.
        pulled.ended = answer.reached && answer.status == IPP_STATUS_ERROR_NOT_FOUND;
        return pulled;
    }
    if (answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
        pulled.ended = true;
        return pulled;
    }
    // Any other failing status leaves the result empty and m_nextSequence unchanged, so the next
    // pull asks for the same events again.
    if (answer.ok()) {
        EventBatch batch = DecodeEvents(answer.ipp.get(), subscriptionId, m_nextSequence);
        m_nextSequence = batch.nextSequence;
        pulled.events = std::move(batch.events);
        pulled.gap = batch.gap;
        pulled.ended = answer.status == IPP_STATUS_OK_EVENTS_COMPLETE;
    }
    return pulled;
}

std::chrono::milliseconds Poller::interval(bool printing, bool listing) const
{
    // With busyPoll 100 ms and idlePoll 300 ms, an event 1 s ago gives 100 ms, or 300 ms with
    // listing; after BusyAfterEvents of quiet it gives 300 ms, or 900 ms with listing.
    const bool busy = printing || (m_lastEvent && m_now() - *m_lastEvent < BusyAfterEvents);
    std::chrono::milliseconds wait = busy ? m_busyPoll : m_idlePoll;
    if (listing)
        wait *= 3;
    return wait;
}

} // namespace corvessa::cups
