/*
 * Answers yes, unconditionally, to whether the tray reports double clicks.
 */
#include "platform/tray.h"

namespace corvessa {

bool TrayReportsDoubleClick()
{
    return true;
}

} // namespace corvessa
