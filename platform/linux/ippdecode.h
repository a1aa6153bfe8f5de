#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QList>

#include "platform/linux/cupsevents.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): libcups' own name
typedef struct _ipp_s ipp_t; // libcups' message, as <cups/ipp.h> declares it

// Reading cupsd's IPP answers into the adapter's plain types.
namespace corvessa::cups {

struct IppDeleter {
    void operator()(ipp_t* ipp) const;
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// The first value of an attribute of any group; empty (nullopt) when it is
// missing or of another kind.
QByteArray StringOf(ipp_t* ipp, const char* name);
std::optional<int> IntegerOf(ipp_t* ipp, const char* name);

// The events of one Get-Notifications answer that are new: those of
// `subscriptionId` (or naming none) numbered `nextSequence` or later, each
// with the printer it names. `nextSequence` is 64-bit so that the number
// after the last possible one still exists.
struct EventBatch {
    QList<JobEvent> events;
    qint64 nextSequence = 1; // to ask for next time
    // cupsd keeps a subscription's latest events only: the first one given
    // was numbered past the one asked for, so some went unseen.
    bool gap = false;
};
EventBatch DecodeEvents(ipp_t* answer, int subscriptionId, qint64 nextSequence);
// The same from the bytes of an IPP message as cupsd sends them; nullopt
// when the bytes do not hold a whole message.
std::optional<EventBatch> DecodeEventMessage(const QByteArray& message, int subscriptionId, qint64 nextSequence);

// A Get-Job-Attributes answer.
JobFacts ReadJobFacts(ipp_t* answer);
// A Get-Jobs answer: one entry per job group, in job order.
QList<ListedJob> ReadJobList(ipp_t* answer);
// The printer's name of a job-printer-uri or printer-uri ("ipp://h/printers/A%20B" -> "A B").
QByteArray PrinterNameOfUri(const QByteArray& uri);

struct PrinterRecord {
    QByteArray name; // UTF-8, as cupsd knows it
    QByteArray deviceUri;
    bool shared = false;
};
// A Get-Printer-Attributes answer.
PrinterRecord ReadPrinter(ipp_t* answer);
// A CUPS-Get-Printers answer: the names, sorted without regard to case,
// each once.
QList<QByteArray> ReadPrinterNames(ipp_t* answer);

} // namespace corvessa::cups
