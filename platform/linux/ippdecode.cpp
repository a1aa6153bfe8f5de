/*
 * Turns cupsd's IPP answers into the adapter's plain structs. StringOf and IntegerOf take the
 * first value of a named attribute after checking its value tag, and the record readers call them
 * field by field, with zero or empty defaults. Answers holding many groups, such as notifications
 * and job lists, are first split by ForEachGroup into one temporary message per group, so each
 * lookup sees only that group's attributes. DecodeEventMessage parses raw bytes through ippReadIO
 * with an in-memory reader, then hands the message to DecodeEvents, which filters by subscription
 * and sequence number.
 */
#include "platform/linux/ippdecode.h"

#include <algorithm>
#include <cstring>

#include <cups/cups.h>

namespace corvessa::cups {

void IppDeleter::operator()(ipp_t* ipp) const
{
    ippDelete(ipp);
}

QByteArray StringOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    if (!attribute || ippGetCount(attribute) < 1)
        return {};
    const ipp_tag_t tag = ippGetValueTag(attribute);
    // Accepted are the two language-tagged kinds and the run of string tags from IPP_TAG_TEXT to
    // IPP_TAG_MIMETYPE; an integer, date or boolean gives empty rather than being converted.
    if (tag != IPP_TAG_TEXTLANG && tag != IPP_TAG_NAMELANG && (tag < IPP_TAG_TEXT || tag > IPP_TAG_MIMETYPE))
        return {};
    const char* text = ippGetString(attribute, 0, nullptr);
    return text ? QByteArray(text) : QByteArray();
}

std::optional<int> IntegerOf(ipp_t* ipp, const char* name)
{
    ipp_attribute_t* attribute = ippFindAttribute(ipp, name, IPP_TAG_ZERO);
    if (!attribute || ippGetCount(attribute) < 1)
        return std::nullopt;
    const ipp_tag_t tag = ippGetValueTag(attribute);
    // Enums such as job-state are integers on the wire, so both tags read alike; a range or
    // boolean gives nullopt.
    if (tag != IPP_TAG_INTEGER && tag != IPP_TAG_ENUM)
        return std::nullopt;
    return ippGetInteger(attribute, 0);
}

namespace {

// Hands out the bytes of a message to ippReadIO.
struct ByteSource {
    const QByteArray& bytes;
    qsizetype position = 0;
};

ssize_t ReadBytes(void* context, ipp_uchar_t* buffer, size_t wanted)
{
    auto* source = static_cast<ByteSource*>(context);
    // Copies at most what is left, so once position reaches the end the count is 0, which
    // ippReadIO takes as end of input. E.g. 10 bytes, position 8, 4 wanted: 2 bytes copied,
    // position becomes 10.
    const auto count = std::min<qsizetype>(source->bytes.size() - source->position, qsizetype(wanted));
    std::memcpy(buffer, source->bytes.constData() + source->position, std::size_t(count));
    source->position += count;
    return ssize_t(count);
}

// Calls `take` with each group of `tag` as a message of its own. libcups
// puts a separator between groups of the same kind.
template <typename Take> void ForEachGroup(ipp_t* answer, ipp_tag_t tag, Take take)
{
    Ipp group;
    const auto flush = [&] {
        if (group) {
            take(group.get());
            group.reset();
        }
    };
    for (ipp_attribute_t* attribute = ippFirstAttribute(answer); attribute; attribute = ippNextAttribute(answer)) {
        // A separator has no name, and an attribute of another group tag also ends the run, so the
        // collected message is passed on first.
        if (ippGetGroupTag(attribute) != tag || !ippGetName(attribute)) {
            flush();
            continue;
        }
        if (!group)
            group.reset(ippNew());
        // Flag 0 copies the values, so group does not depend on answer; group is deleted right
        // after take returns.
        ippCopyAttribute(group.get(), attribute, 0);
    }
    flush();
}

} // namespace

EventBatch DecodeEvents(ipp_t* answer, int subscriptionId, qint64 nextSequence)
{
    EventBatch batch;
    batch.nextSequence = nextSequence;
    ForEachGroup(answer, IPP_TAG_EVENT_NOTIFICATION, [&](ipp_t* ipp) {
        const std::optional<int> sequence = IntegerOf(ipp, "notify-sequence-number");
        const std::optional<int> subscription = IntegerOf(ipp, "notify-subscription-id");
        // Drops events without a sequence number, those of another subscription, and any numbered
        // below nextSequence; an event naming no subscription is kept.
        if (!sequence || (subscription && *subscription != subscriptionId) || *sequence < batch.nextSequence)
            return; // not ours, or seen already
        // Only the first kept event can set gap: e.g. asked for 5, first kept is 8, so 5 to 7 went
        // unseen. Later jumps within the batch are not flagged.
        if (batch.events.isEmpty() && *sequence > batch.nextSequence)
            batch.gap = true;
        // Widened before adding one, so a sequence of INT_MAX still gives a next number.
        batch.nextSequence = qint64(*sequence) + 1;
        JobEvent event;
        event.kind = EventKindFromName(StringOf(ipp, "notify-subscribed-event"));
        // Printers are told apart by name; the event's URI carries whatever
        // host name cupsd uses for itself.
        event.printerName = StringOf(ipp, "printer-name");
        const std::optional<int> jobId = IntegerOf(ipp, "notify-job-id");
        event.jobId = jobId && *jobId > 0 ? quint32(*jobId) : 0;
        event.jobState = IntegerOf(ipp, "job-state").value_or(0);
        event.jobName = StringOf(ipp, "job-name");
        event.impressionsCompleted = IntegerOf(ipp, "job-impressions-completed");
        batch.events.append(std::move(event));
    });
    return batch;
}

std::optional<EventBatch> DecodeEventMessage(const QByteArray& message, int subscriptionId, qint64 nextSequence)
{
    Ipp ipp(ippNew());
    ByteSource source{message};
    // Only IPP_STATE_DATA means the header and every attribute group were read; short or malformed
    // bytes end in another state and give nullopt.
    if (ippReadIO(&source, ReadBytes, 1, nullptr, ipp.get()) != IPP_STATE_DATA)
        return std::nullopt;
    return DecodeEvents(ipp.get(), subscriptionId, nextSequence);
}

JobFacts ReadJobFacts(ipp_t* ipp)
{
    JobFacts facts;
    facts.originHost = StringOf(ipp, "job-originating-host-name");
    facts.userName = StringOf(ipp, "job-originating-user-name");
    facts.jobName = StringOf(ipp, "job-name");
    facts.copies = IntegerOf(ipp, "copies").value_or(0);
    facts.orientation = IntegerOf(ipp, "orientation-requested").value_or(0);
    facts.colorMode = StringOf(ipp, "print-color-mode");
    facts.impressions = IntegerOf(ipp, "job-impressions");
    facts.kOctets = IntegerOf(ipp, "job-k-octets");
    facts.state = IntegerOf(ipp, "job-state").value_or(0);
    facts.impressionsCompleted = IntegerOf(ipp, "job-impressions-completed");
    facts.createdAt = IntegerOf(ipp, "time-at-creation").value_or(0);
    facts.documents = IntegerOf(ipp, "number-of-documents").value_or(0);
    facts.documentFormat = StringOf(ipp, "document-format-supplied");
    return facts;
}

QByteArray PrinterNameOfUri(const QByteArray& uri)
{
    // A URI ending in a slash gives an empty name, as does one with no slash at all.
    const qsizetype slash = uri.lastIndexOf('/');
    if (slash < 0)
        return {};
    return QByteArray::fromPercentEncoding(uri.mid(slash + 1));
}

QList<ListedJob> ReadJobList(ipp_t* answer)
{
    QList<ListedJob> jobs;
    ForEachGroup(answer, IPP_TAG_JOB, [&](ipp_t* ipp) {
        const std::optional<int> jobId = IntegerOf(ipp, "job-id");
        if (!jobId || *jobId <= 0)
            return;
        ListedJob job;
        job.jobId = quint32(*jobId);
        job.state = IntegerOf(ipp, "job-state").value_or(0);
        job.printerName = PrinterNameOfUri(StringOf(ipp, "job-printer-uri"));
        job.createdAt = IntegerOf(ipp, "time-at-creation").value_or(0);
        job.impressionsCompleted = IntegerOf(ipp, "job-impressions-completed");
        jobs.append(std::move(job));
    });
    std::sort(jobs.begin(), jobs.end(), [](const ListedJob& a, const ListedJob& b) { return a.jobId < b.jobId; });
    return jobs;
}

PrinterRecord ReadPrinter(ipp_t* ipp)
{
    PrinterRecord record;
    record.name = StringOf(ipp, "printer-name");
    record.deviceUri = StringOf(ipp, "device-uri");
    // Only a boolean-typed attribute counts; missing or of another type reads as not shared.
    ipp_attribute_t* shared = ippFindAttribute(ipp, "printer-is-shared", IPP_TAG_BOOLEAN);
    record.shared = shared && ippGetBoolean(shared, 0);
    return record;
}

QList<QByteArray> ReadPrinterNames(ipp_t* ipp)
{
    QList<QByteArray> names;
    for (ipp_attribute_t* attribute = ippFirstAttribute(ipp); attribute; attribute = ippNextAttribute(ipp)) {
        const char* name = ippGetName(attribute);
        if (ippGetGroupTag(attribute) == IPP_TAG_PRINTER && name && std::strcmp(name, "printer-name") == 0) {
            const char* value = ippGetString(attribute, 0, nullptr);
            if (value && *value)
                names.append(QByteArray(value));
        }
    }
    std::sort(names.begin(), names.end(), [](const QByteArray& a, const QByteArray& b) {
        const int folded = qstricmp(a.constData(), b.constData());
        // Case-folded order first, with plain bytes as the tie-break, so the order is fixed and
        // exact duplicates always end up side by side for std::unique.
        return folded != 0 ? folded < 0 : a < b;
    });
    // Only exact repeats are removed: "Office" and "office" both stay.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

} // namespace corvessa::cups
