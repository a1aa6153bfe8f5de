#pragma once

#include <QList>
#include <QStringList>

#include "common/userdialogs.h"

namespace corvessa::test {

// Records every notice and question in order and answers from a script:
// one answer per question from `answers`, then `answer`.
class RecordingDialogs final : public UserDialogs {
public:
    QList<QByteArray> messages;
    QList<QByteArray> questions;
    // Both in order, as "message: text" and "question: text"; tests may add
    // their own steps to it.
    QStringList log;
    QList<bool> answers;
    bool answer = false;

    void showMessage(const QByteArray& text) override
    {
        messages.append(text);
        log.append(QStringLiteral("message: ") + QString::fromLatin1(text));
    }
    bool askYesNo(const QByteArray& text, Kind) override
    {
        questions.append(text);
        log.append(QStringLiteral("question: ") + QString::fromLatin1(text));
        return answers.isEmpty() ? answer : answers.takeFirst();
    }
};

} // namespace corvessa::test
