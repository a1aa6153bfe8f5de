#include "platform/spooler.h"

namespace corvessa {

NotifyEntry NotifyEntry::Number(quint16 field, quint32 id, quint32 value)
{
    NotifyEntry entry;
    entry.field = field;
    entry.id = id;
    entry.number[0] = value;
    return entry;
}

NotifyEntry NotifyEntry::Text(quint16 field, quint32 id, const QByteArray& text)
{
    QByteArray terminated = text;
    terminated.append('\0');
    return Buffer(field, id, terminated);
}

NotifyEntry NotifyEntry::Buffer(quint16 field, quint32 id, const QByteArray& bytes)
{
    NotifyEntry entry;
    entry.field = field;
    entry.id = id;
    entry.buffer = bytes;
    return entry;
}

QByteArray Spooler::printerName(int index)
{
    const std::unique_ptr<SpoolerPrinter> printer = openPrinter(index);
    return printer ? printer->info().printerName : QByteArray();
}

namespace devmode {

QByteArray Make(qint16 copies, qint16 orientation, qint16 color)
{
    QByteArray buffer(MinimumSize + 2, '\0'); // through dmDuplex
    const auto put = [&buffer](int offset, qint16 value) {
        const auto bits = static_cast<quint16>(value);
        buffer[offset] = char(bits & 0xFF);
        buffer[offset + 1] = char(bits >> 8);
    };
    put(OrientationOffset, orientation);
    put(CopiesOffset, copies);
    put(ColorOffset, color);
    return buffer;
}

std::optional<qint16> ReadShort(const QByteArray& buffer, int offset)
{
    if (offset < 0 || offset + 2 > buffer.size())
        return std::nullopt;
    const auto low = static_cast<quint8>(buffer[offset]);
    const auto high = static_cast<quint8>(buffer[offset + 1]);
    return static_cast<qint16>(static_cast<quint16>(low | (high << 8)));
}

} // namespace devmode
} // namespace corvessa
