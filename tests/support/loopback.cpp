/*
 * Derives a per-test loopback address by hashing the purpose, the attempt and, inside a running
 * test, its suite and name.
 */
#include "tests/support/loopback.h"

#include <QHash>

#include <gtest/gtest.h>

namespace corvessa::test {

QString LoopbackAddress(const QByteArray& purpose, int attempt)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QByteArray key = purpose + '/' + QByteArray::number(attempt);
    if (info)
        key += '/' + QByteArray(info->test_suite_name()) + '.' + info->name();
    // The last octet stays 1 to 254; hash 300 gives 127.94.1.47.
    const size_t hash = qHash(key);
    // 127.94 to 127.97: away from 127.0.0.x, which other peers use.
    return QStringLiteral("127.%1.%2.%3").arg(94 + (hash >> 24) % 4).arg((hash / 254) % 256).arg(1 + hash % 254);
}

} // namespace corvessa::test
