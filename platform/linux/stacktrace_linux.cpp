/*
 * Captures up to 64 return addresses of the calling thread and returns their symbol text, one
 * frame per line; empty if symbols cannot be produced.
 */
#include "platform/stacktrace.h"

#include <cstdlib>
#include <execinfo.h>

namespace corvessa {

QByteArray CurrentStack()
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    QByteArray stack;
    for (int i = 0; symbols && i < count; ++i)
        stack += QByteArray(symbols[i]) + '\n';
    ::free(symbols);
    return stack;
}

} // namespace corvessa
