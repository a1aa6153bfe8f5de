// The browse output rules on any bytes: never crash, a computer name never
// holds a blank or a line break, a filtered domain name is trimmed and free
// of "." and "-", and a quoted word is plain ASCII.
#include <cstdint>
#include <cstdlib>

#include "common/text.h"
#include "net/discovery.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& name : ComputersFromOutput(input))
        if (name.contains(' ') || name.contains('\r') || name.contains('\n'))
            std::abort();
    const QList<QByteArray> domains = DomainsFromOutput(input);
    for (const QByteArray& domain : domains) {
        if (domain.contains('\r') || domain.contains('\n'))
            std::abort();
    }
    if (SplitLines(input).size() >= 3) {
        for (const QByteArray& domain : domains) {
            // Three lines or more are filtered: trimmed, no "." or "-".
            if (domain.isEmpty() || domain.contains('.') || domain.contains('-')
                || static_cast<unsigned char>(domain.front()) <= 0x20
                || static_cast<unsigned char>(domain.back()) <= 0x20)
                std::abort();
        }
    }
    for (const char c : ShellQuote(input))
        if (static_cast<unsigned char>(c) >= 0x80)
            std::abort();
    return 0;
}
