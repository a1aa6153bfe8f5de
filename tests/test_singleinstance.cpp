/*
 * Checks SingleInstanceLock, which takes a name and a fallback folder. Its lock file is
 * "<name>.lock" in the runtime folder, or in the fallback folder once XDG_RUNTIME_DIR is unset.
 * Only one object holds the lock at a time, even within one process, and release() or destruction
 * frees it. A folder that cannot be used gives Failed, with the path in lastError(), rather than
 * HeldElsewhere. Each test builds a TempHome first, so every path comes from it.
 */
#include <QFileInfo>

#include <gtest/gtest.h>

#include "platform/singleinstance.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using Result = SingleInstanceLock::Result;

TEST(SingleInstanceLockTest, OneHolderAtATime)
{
    test::TempHome home;
    SingleInstanceLock first(QStringLiteral("CorvessaPrinterMonitor"), home.config());
    SingleInstanceLock second(QStringLiteral("CorvessaPrinterMonitor"), home.config());
    EXPECT_EQ(first.path(), home.runtime() + QStringLiteral("/CorvessaPrinterMonitor.lock"));

    ASSERT_EQ(first.tryAcquire(), Result::Acquired);
    EXPECT_TRUE(first.isHeld());
    // Both objects live in this one process, so the lock is told apart per object, not per
    // process.
    EXPECT_EQ(second.tryAcquire(), Result::HeldElsewhere);
    EXPECT_FALSE(second.isHeld());
    // Asking again while holding it is harmless.
    EXPECT_EQ(first.tryAcquire(), Result::Acquired);

    first.release();
    EXPECT_EQ(second.tryAcquire(), Result::Acquired);
}

TEST(SingleInstanceLockTest, GoesWithItsObject)
{
    test::TempHome home;
    {
        SingleInstanceLock first(QStringLiteral("x"), home.config());
        ASSERT_EQ(first.tryAcquire(), Result::Acquired);
    }
    // Only first's destructor, at the closing brace above, has freed the lock; without it this
    // call would give HeldElsewhere.
    SingleInstanceLock second(QStringLiteral("x"), home.config());
    EXPECT_EQ(second.tryAcquire(), Result::Acquired);
}

TEST(SingleInstanceLockTest, UsesTheFallbackFolderWithoutARuntimeFolder)
{
    test::TempHome home;
    // Unset after TempHome is built, so the runtime folder no longer applies and the path falls
    // back to the folder passed in.
    qunsetenv("XDG_RUNTIME_DIR");
    SingleInstanceLock lock(QStringLiteral("x"), home.config());
    EXPECT_EQ(lock.path(), home.config() + QStringLiteral("/x.lock"));
    EXPECT_EQ(lock.tryAcquire(), Result::Acquired);
}

TEST(SingleInstanceLockTest, AnUnusableFolderIsAFailureNotAnotherInstance)
{
    test::TempHome home;
    qunsetenv("XDG_RUNTIME_DIR");
    SingleInstanceLock lock(QStringLiteral("x"), home.root() + QStringLiteral("/missing/folder"));
    EXPECT_EQ(lock.tryAcquire(), Result::Failed);
    EXPECT_TRUE(lock.lastError().contains(QStringLiteral("missing/folder"))) << lock.lastError().toStdString();
}
