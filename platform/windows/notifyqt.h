#pragma once

#include <optional>

#include <QList>

#include "platform/spooler.h"
#include "platform/windows/notifydecode.h"

namespace corvessa {

// The decoded block in the monitor's types. No block stays no block.
ChangeNotification ToChangeNotification(std::uint32_t change, const std::optional<win32::NotifyBlock>& block);

// One notification per job, in the order the block names them, each with
// the change word and that job's entries only. The spooler may gather the
// news of several jobs into one block (a refresh lists every job); the
// monitor reads one job per notification, so a block left whole would mix
// their fields and drop all but the first job's state. A notification with
// no block, or with entries of one job, comes back as it is.
QList<ChangeNotification> SplitByJob(const ChangeNotification& notification);

} // namespace corvessa
