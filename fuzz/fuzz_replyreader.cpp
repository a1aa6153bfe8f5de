// The agent's reply collector and key reader on any chunks: never crash,
// never keep more than the cap, and a complete reply is exactly what its
// header announced.
#include <cstdint>
#include <cstdlib>

#include "net/protocol.h"

using namespace corvessa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Chunks are separated by 0xFF bytes in the input.
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    ReplyCollector reply(4096);
    for (const QByteArray& chunk : input.split('\xFF')) {
        reply.addChunk(chunk);
        if (reply.body().size() > 4096)
            std::abort();
    }
    if (reply.isComplete()) {
        if (reply.body().size() != reply.expectedLength() || reply.body().isEmpty() || reply.isOversized())
            std::abort();
    }
    const QByteArray& body = reply.isComplete() ? reply.body() : input;
    for (const char* key : {"ErrorMsg", "Name", "LastName", "IDUser", ""}) {
        const QByteArray value = ReplyValue(body, key);
        if (value.contains('\r') || value.contains('\n'))
            std::abort(); // a value never runs past its line
    }
    BodyLines(body);
    return 0;
}
