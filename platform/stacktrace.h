#pragma once

#include <QByteArray>

namespace corvessa {

// The calling thread's stack, a line a frame, as the system can name them;
// "" where it cannot. Not for signal handlers: it allocates.
QByteArray CurrentStack();

} // namespace corvessa
