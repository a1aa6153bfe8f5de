/*
 * Gtest helpers that read a ChangeNotification's optional list of NotifyEntry values by field.
 * They take the job from the first entry, print sequences of notifications, and assert that every
 * entry belongs to one job.
 */
#pragma once

#include <optional>
#include <string>

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include "platform/spooler.h"

// Reading the change notifications a spooler adapter gives, in tests.
namespace corvessa::test {

inline std::optional<NotifyEntry> EntryOf(const ChangeNotification& notification, quint16 field)
{
    // A notification with no info list has no entries, so every lookup gives nothing.
    if (!notification.info)
        return std::nullopt;
    for (const NotifyEntry& entry : *notification.info) {
        if (entry.field == field)
            return entry;
    }
    return std::nullopt;
}

inline std::optional<quint32> NumberOf(const ChangeNotification& notification, quint16 field)
{
    const std::optional<NotifyEntry> entry = EntryOf(notification, field);
    // Only the first element of the entry's number array is read.
    return entry ? std::optional<quint32>(entry->number[0]) : std::nullopt;
}

// The text of a buffer entry without its NUL; "<none>" when absent.
inline QByteArray TextOf(const ChangeNotification& notification, quint16 field)
{
    const std::optional<NotifyEntry> entry = EntryOf(notification, field);
    if (!entry)
        return QByteArrayLiteral("<none>");
    QByteArray text = entry->buffer;
    // A missing terminator fails the test but does not stop the function.
    EXPECT_TRUE(text.endsWith('\0')) << "field " << field;
    text.chop(1);
    return text;
}

inline quint32 JobOf(const ChangeNotification& notification)
{
    // A notification with no entries reports job 0.
    return notification.info && !notification.info->isEmpty() ? notification.info->first().id : 0;
}

// Every entry is a job entry of the one job.
inline void ExpectOneJob(const ChangeNotification& notification, quint32 jobId)
{
    ASSERT_TRUE(notification.info.has_value());
    ASSERT_FALSE(notification.info->isEmpty());
    for (const NotifyEntry& entry : *notification.info) {
        EXPECT_EQ(entry.type, JOB_NOTIFY_TYPE) << "field " << entry.field;
        EXPECT_EQ(entry.id, jobId) << "field " << entry.field;
    }
}

inline bool IsStatus(const ChangeNotification& notification, quint32 jobId, quint32 change, quint32 status)
{
    // A notification without a status entry gives nullopt, which never equals status, so it is
    // never a match.
    return JobOf(notification) == jobId && notification.change == change
        && NumberOf(notification, JOB_NOTIFY_FIELD_STATUS) == status;
}

inline std::string Describe(const QList<ChangeNotification>& notifications)
{
    std::string text;
    for (const ChangeNotification& notification : notifications) {
        const std::optional<quint32> status = NumberOf(notification, JOB_NOTIFY_FIELD_STATUS);
        const std::optional<quint32> pages = NumberOf(notification, JOB_NOTIFY_FIELD_PAGES_PRINTED);
        // Each notification becomes one line, with the change and status in hexadecimal; for
        // example "200 job 7 status 10 pages 3", or "-" for a missing field.
        text += QByteArray::number(notification.change, 16).toStdString() + " job "
            + std::to_string(JobOf(notification)) + " status "
            + (status ? QByteArray::number(*status, 16).toStdString() : std::string("-")) + " pages "
            + (pages ? std::to_string(*pages) : std::string("-")) + "\n";
    }
    return text;
}

} // namespace corvessa::test
