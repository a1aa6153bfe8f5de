/*
 * Moves decoded spooler blocks into the monitor's Qt types and splits a block that mixes several
 * jobs into one notification per job. ToChangeNotification copies each record member by member.
 * SplitByJob groups entries by id in first-seen order, and each part keeps the original change
 * word.
 */
#include "platform/windows/notifyqt.h"

namespace corvessa {

ChangeNotification ToChangeNotification(std::uint32_t change, const std::optional<win32::NotifyBlock>& block)
{
    ChangeNotification notification;
    notification.change = change;
    if (!block)
        return notification;
    QList<NotifyEntry> entries;
    entries.reserve(static_cast<qsizetype>(block->entries.size()));
    for (const win32::NotifyRecord& record : block->entries) {
        NotifyEntry entry;
        entry.type = record.type;
        entry.field = record.field;
        entry.id = record.id;
        entry.number[0] = record.number[0];
        entry.number[1] = record.number[1];
        // Copies by explicit size, so a text's trailing NUL and every device-mode byte are kept.
        entry.buffer = QByteArray(record.buffer.data(), static_cast<qsizetype>(record.buffer.size()));
        entries.append(std::move(entry));
    }
    notification.info = std::move(entries);
    return notification;
}

QList<ChangeNotification> SplitByJob(const ChangeNotification& notification)
{
    if (!notification.info || notification.info->isEmpty())
        return {notification};
    QList<ChangeNotification> parts;
    QList<quint32> ids;
    for (const NotifyEntry& entry : *notification.info) {
        // Looks the id up among those seen so far: ids 7, 9, 7 give one part for 7 holding two
        // entries and one part for 9 holding one.
        qsizetype at = ids.indexOf(entry.id);
        if (at < 0) {
            at = ids.size();
            ids.append(entry.id);
            parts.append(ChangeNotification{notification.change, QList<NotifyEntry>{}});
        }
        parts[at].info->append(entry);
    }
    return parts;
}

} // namespace corvessa
