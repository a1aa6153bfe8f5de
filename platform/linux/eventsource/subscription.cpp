/*
 * Keeps one subscription on cupsd, marked with a random token in its notify-user-data, so that a
 * number met after a reconnection is checked as ours before it is cancelled. replace makes the new
 * one before the old goes, renew extends the lease, and cancelAtExit clears it at the end. A
 * refusal leaves no subscription and a time that askAgain reads; it is printed to standard error
 * once per object.
 */
#include "platform/linux/eventsource/subscription.h"

#include <cstdio>
#include <utility>

#include <cups/cups.h>

#include <QRandomGenerator>

namespace corvessa::cups {

namespace {

// Without job-progress on the bus: cupsd writes each event to its notifier
// through a pipe, and a burst (a filter reporting many pages at once) fills
// it; the notifier then ends and the subscription falls silent. Pages
// printed so far are asked of cupsd while a job prints instead.
const char* const BusEvents[] = {
    "job-created",
    "job-state-changed",
    "job-completed",
    "job-stopped",
    "printer-stopped",
    "printer-added",
    "printer-deleted",
};
// The pulled list adds job-progress, which the bus list leaves out for the reason above.
const char* const PulledEvents[] = {
    "job-created",
    "job-state-changed",
    "job-progress",
    "job-completed",
    "job-stopped",
    "printer-stopped",
    "printer-added",
    "printer-deleted",
};

} // namespace

QByteArray NewSubscriptionToken()
{
    // 64 random bits as hex, padded with zeros to 16 digits so every token has one length: 255
    // gives "00000000000000ff".
    return QByteArrayLiteral("corvessa ")
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
}

Subscription::Subscription(CupsLink& link, const StopSignal& abort, QByteArray token, Now now)
    : m_link(link)
    , m_abort(abort)
    , m_token(std::move(token))
    , m_now(std::move(now))
{
}

Subscription::Outcome Subscription::replace(SubscriptionKind kind)
{
    const int oldId = m_id;
    const int oldGeneration = m_generation;
    Outcome outcome = Outcome::Made;
    if (kind != SubscriptionKind::None) {
        const std::optional<bool> made = subscribe(kind);
        // Unreachable returns before any state changes: the old subscription stays as it was.
        if (!made)
            return Outcome::Unreachable;
        if (!*made) {
            // Too many subscriptions, or not allowed.
            if (!m_refusalTold) {
                std::fprintf(stderr,
                    "CorvessaPrinterMonitor: the print server refused an event subscription (%s); "
                    "watching its job list instead\n",
                    m_refusal.constData());
                m_refusalTold = true;
            }
            m_refused = true;
            m_refusedAt = m_now();
            m_id = 0;
            m_kind = SubscriptionKind::None;
            outcome = Outcome::Refused;
        }
    } else {
        m_id = 0;
        m_kind = SubscriptionKind::None;
        m_generation = m_link.generation();
        outcome = Outcome::Without;
    }
    // Cancelled only when the number changed: cupsd giving the same number back would otherwise
    // end the new one. On the same connection the number is still ours; from an older one it may
    // belong to someone else now, so the token is checked first.
    if (oldId > 0 && oldId != m_id) {
        if (oldGeneration == m_link.generation() || isOurs(oldId, &m_abort))
            cancel(oldId);
    }
    return outcome;
}

bool Subscription::carryOver()
{
    // False when nothing is held, or cupsd holds nothing with our token under that number.
    if (m_id <= 0 || !isOurs(m_id, &m_abort))
        return false;
    m_generation = m_link.generation();
    return true;
}

std::optional<bool> Subscription::subscribe(SubscriptionKind kind)
{
    const bool bus = kind == SubscriptionKind::Bus;
    ipp_t* ipp = Connection::NewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS, "printer-uri", ServerUri());
    if (bus)
        ippAddStrings(
            ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", int(std::size(BusEvents)), nullptr, BusEvents);
    else
        ippAddStrings(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", int(std::size(PulledEvents)),
            nullptr, PulledEvents);
    if (bus)
        ippAddString(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_URI, "notify-recipient-uri", nullptr, "dbus://");
    else
        ippAddString(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr, "ippget");
    ippAddInteger(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
    ippAddOctetString(ipp, IPP_TAG_SUBSCRIPTION, "notify-user-data", m_token.constData(), int(m_token.size()));
    Connection::Answer answer = m_link.send(ipp, &m_abort, RequestLimit, true);
    if (!answer.reached)
        return std::nullopt;
    // An ok status without a positive id counts as a refusal too; m_refusal keeps the status text
    // for the message in replace.
    const std::optional<int> id = answer.ok() ? IntegerOf(answer.ipp.get(), "notify-subscription-id") : std::nullopt;
    if (!id || *id <= 0) {
        m_refusal = ippErrorString(ipp_status_t(answer.status));
        return false;
    }
    m_refused = false;
    m_id = *id;
    m_generation = m_link.generation();
    m_kind = kind;
    return true;
}

bool Subscription::isOurs(int id, const StopSignal* stop, std::chrono::milliseconds limit)
{
    ipp_t* ipp = Connection::NewRequest(IPP_OP_GET_SUBSCRIPTION_ATTRIBUTES, "printer-uri", ServerUri());
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    Connection::Answer answer = m_link.send(ipp, stop, limit, true);
    if (!answer.ok())
        return false;
    ipp_attribute_t* data = ippFindAttribute(answer.ipp.get(), "notify-user-data", IPP_TAG_STRING);
    int size = 0;
    const void* bytes = data ? ippGetOctetString(data, 0, &size) : nullptr;
    // Ours only when the user data equals the token byte for byte; a failed request or a missing
    // attribute gives false.
    return bytes && QByteArray(static_cast<const char*>(bytes), size) == m_token;
}

void Subscription::cancel(int id)
{
    ipp_t* ipp = Connection::NewRequest(IPP_OP_CANCEL_SUBSCRIPTION, "printer-uri", ServerUri());
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", id);
    // No stop signal and the short CancelLimit; the answer is not read, so a failed cancel leaves
    // the lease to run out.
    m_link.send(ipp, nullptr, CancelLimit, true);
}

Subscription::Renewal Subscription::renew()
{
    if (m_id <= 0)
        return Renewal::None;
    ipp_t* ipp = Connection::NewRequest(IPP_OP_RENEW_SUBSCRIPTION, "printer-uri", ServerUri());
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "notify-subscription-id", m_id);
    ippAddInteger(ipp, IPP_TAG_SUBSCRIPTION, IPP_TAG_INTEGER, "notify-lease-duration", LeaseSeconds);
    Connection::Answer answer = m_link.send(ipp, &m_abort, RequestLimit, true);
    // Only not-found from a reached cupsd drops the id; any other failure is Retry and keeps it.
    if (answer.reached && answer.status == IPP_STATUS_ERROR_NOT_FOUND) {
        m_id = 0;
        return Renewal::Forgotten;
    }
    return answer.ok() ? Renewal::Renewed : Renewal::Retry;
}

void Subscription::cancelAtExit()
{
    if (m_id > 0) {
        // A connection cupsd closed meanwhile counts as another one, so the token is checked
        // first.
        const bool sameConnection = m_link.generation() == m_generation && !m_link.checkClosed();
        if (sameConnection || isOurs(m_id, nullptr, CancelLimit))
            cancel(m_id);
    }
    m_id = 0;
}

bool Subscription::askAgain()
{
    // Refused at 0 s: asked at 30 s gives false, at 60 s true, and only once, since m_refused is
    // cleared.
    if (!m_refused || m_now() - m_refusedAt < SubscribeAgainPeriod)
        return false;
    m_refused = false;
    return true;
}

} // namespace corvessa::cups
