#pragma once

#include <memory>

#include "platform/spooler.h"

namespace corvessa {

// The Windows print spooler: local and connected printers, each opened with
// OpenPrinter and watched with FindFirstPrinterChangeNotification.
std::unique_ptr<Spooler> CreateWindowsSpooler();

} // namespace corvessa
