#pragma once

#include <QString>

namespace corvessa {

// Full path of the running executable ("" when the system cannot tell).
QString executablePath();

} // namespace corvessa
