#pragma once

#include <optional>

#include "platform/spooler.h"
#include "platform/windows/notifydecode.h"

namespace corvessa {

// The decoded block in the monitor's types. No block stays no block.
ChangeNotification ToChangeNotification(std::uint32_t change, const std::optional<win32::NotifyBlock>& block);

} // namespace corvessa
