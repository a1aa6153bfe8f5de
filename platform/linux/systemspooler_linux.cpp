/*
 * Builds the CUPS spooler, with bus events unless CORVESSA_CUPS_EVENTS is exactly "poll".
 */
#include "platform/linux/cupsspooler.h"
#include "platform/spooler.h"

namespace corvessa {

std::unique_ptr<Spooler> CreateSystemSpooler()
{
    CupsSpoolerOptions options;
    options.useBus = qEnvironmentVariable("CORVESSA_CUPS_EVENTS") != QLatin1String("poll");
    return CreateCupsSpooler(options);
}

} // namespace corvessa
