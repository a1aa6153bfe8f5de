#pragma once

#include <memory>

#include <QByteArray>
#include <QString>

#include "platform/linux/cupsconnection.h"
#include "platform/linux/cupsevents.h"
#include "platform/linux/cupseventsource.h"
#include "platform/spooler.h"

namespace corvessa {

struct CupsSpoolerOptions {
    // "host:port", "host", "[v6]:port" or a domain socket path; empty means
    // libcups' default (CUPS_SERVER or client.conf).
    QByteArray server;
    // Where cupsd's notifier signals: empty for the system bus, or a D-Bus
    // address. Signals are listened to only for a cupsd on this computer.
    QString busAddress;
    bool useBus = true; // false: poll one subscription instead
};

// The spooler of a CUPS scheduler.
std::unique_ptr<Spooler> CreateCupsSpooler(const QByteArray& server = {});
std::unique_ptr<Spooler> CreateCupsSpooler(const CupsSpoolerOptions& options);

namespace cups {

// How the spooler's events reach it now (for tests and benchmarks); the
// spooler must be one CreateCupsSpooler made. Connecting until the first
// printer is watched.
EventPath EventPathOf(Spooler& spooler);

} // namespace cups
} // namespace corvessa
