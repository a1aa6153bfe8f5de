// The update service's reply as the agent reads it and the call as the
// reference server reads it, on any bytes: never crash, and a reading that
// fails always says why.
#include <cstdint>
#include <cstdlib>

#include "maintenance/update/updatecheck.h"
#include "server/updateservice.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto reply = ParseUrlUpdateFileReply(input, &error);
    if (!reply && error.isEmpty())
        std::abort();
    QString why;
    const auto call = server::ParseUrlUpdateFileCall(input, &why);
    if (!call && why.isEmpty())
        std::abort();
    return 0;
}
