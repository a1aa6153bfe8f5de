// The server's frame reader on any byte stream, cut at places the input
// chooses: never crashes, never hands out a body above the cap, and cutting
// the stream differently never changes the frames it yields.
#include <cstdint>
#include <cstdlib>

#include "net/protocol.h"

using namespace corvessa;

namespace {

QList<QByteArray> readAll(const QByteArray& stream, qsizetype step, FrameStreamReader::State& state)
{
    FrameStreamReader reader(4096);
    QList<QByteArray> bodies;
    for (qsizetype i = 0; i < stream.size(); i += step) {
        state = reader.feed(stream.mid(i, step));
        QByteArray body;
        while (reader.next(body)) {
            if (body.size() > 4096)
                std::abort();
            bodies.append(body);
        }
    }
    return bodies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype step = 1 + data[0] % 16;
    const QByteArray stream = QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    FrameStreamReader::State whole = FrameStreamReader::State::Ok;
    FrameStreamReader::State pieces = FrameStreamReader::State::Ok;
    const QList<QByteArray> a = readAll(stream, stream.size() + 1, whole);
    const QList<QByteArray> b = readAll(stream, step, pieces);
    if (a != b || whole != pieces)
        std::abort();
    // The frames read never add up to more than the stream held (a length
    // may be written with leading zeros, so only the bound is exact).
    qsizetype framed = 0;
    for (const QByteArray& body : a)
        framed += Frame(body).size();
    if (framed > stream.size())
        std::abort();
    return 0;
}
