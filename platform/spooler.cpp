/*
 * Builds and reads the spooler vocabulary's values: notification entries that carry a number or a
 * byte buffer, DEVMODEW buffers holding orientation, copies and colour, and SYSTEMTIME buffers in
 * UTC. Every 16-bit member is written and read little-endian, low byte first. systemtime::Read
 * reuses devmode::ReadShort for its eight members. printerName opens a printer only to ask its
 * name.
 */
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
    // Texts are stored with a trailing NUL, as the header's text entries are described.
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
    // The unique_ptr closes the printer again on return; a printer that cannot be opened gives an
    // empty name.
    const std::unique_ptr<SpoolerPrinter> printer = openPrinter(index);
    return printer ? printer->info().printerName : QByteArray();
}

namespace devmode {

QByteArray Make(qint16 copies, qint16 orientation, qint16 color)
{
    // MinimumSize plus two, 96 bytes, so the buffer reaches through dmDuplex; every member not set
    // here stays zero.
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
    // The bytes 0xFF 0xFF come back as -1, because the unsigned value is reinterpreted as signed.
    return static_cast<qint16>(static_cast<quint16>(low | (high << 8)));
}

} // namespace devmode

namespace systemtime {

QByteArray Make(const QDateTime& time)
{
    if (!time.isValid())
        return {};
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    // Outside this year range the result is an empty buffer rather than a wrapped value.
    if (date.year() < 1601 || date.year() > 30827)
        return {};
    // dayOfWeek counts Monday 1 to Sunday 7; % 7 turns Sunday into 0, as SYSTEMTIME counts.
    const int members[8] = {date.year(), date.month(), date.dayOfWeek() % 7, date.day(), clock.hour(), clock.minute(),
        clock.second(), clock.msec()};
    QByteArray buffer(Size, '\0');
    for (int i = 0; i < 8; ++i) {
        buffer[2 * i] = char(members[i] & 0xFF);
        buffer[2 * i + 1] = char((members[i] >> 8) & 0xFF);
    }
    return buffer;
}

QDateTime Read(const QByteArray& buffer)
{
    if (buffer.size() < Size)
        return {};
    int members[8];
    for (int i = 0; i < 8; ++i)
        members[i] = int(devmode::ReadShort(buffer, 2 * i).value_or(0)) & 0xFFFF;
    const QDate date(members[0], members[1], members[3]);
    const QTime clock(members[4], members[5], members[6], members[7]);
    if (!date.isValid() || !clock.isValid())
        return {};
    return QDateTime(date, clock, Qt::UTC);
}

} // namespace systemtime
} // namespace corvessa
