/*
 * Shows notices and yes/no questions in message boxes, taking their captions and button labels
 * from the message table's ANSI texts. Every dialog first goes through LogForScript. When the log
 * variable is set, the dialog becomes one log line instead and a question returns
 * ScriptAnswersYes, so no box is built.
 */
#include "forms/messagedialogs.h"

#include <QFile>
#include <QMessageBox>
#include <QPushButton>

#include "common/product.h"
#include "i18n/messagetable.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

void setButtonText(QMessageBox& box, QMessageBox::StandardButton which, const QByteArray& text)
{
    // An empty table text leaves the toolkit's own button label in place.
    if (QAbstractButton* button = box.button(which); button && !text.isEmpty())
        button->setText(DecodeAnsi(text));
}

QString captionFor(UserDialogs::Kind kind)
{
    const StandardDialogTexts& texts = Messages().dialogTexts;
    const QByteArray& caption
        = kind == UserDialogs::Kind::Information ? texts.informationCaption : texts.confirmCaption;
    if (!caption.isEmpty())
        return DecodeAnsi(caption);
    return kind == UserDialogs::Kind::Information ? QStringLiteral("Information") : QStringLiteral("Confirm");
}

} // namespace

MessageDialogs::MessageDialogs(QWidget* parent)
    : m_parent(parent)
{
}

bool MessageDialogs::LogForScript(const char* kind, const QString& caption, const QString& text)
{
    const QString logPath = qEnvironmentVariable("CORVESSA_DIALOG_LOG");
    if (logPath.isEmpty())
        return false;
    QFile log(logPath);
    if (log.open(QIODevice::Append)) {
        QString line = QLatin1String(kind) + QLatin1Char('\t') + caption + QLatin1Char('\t') + text;
        // Newlines become spaces so that each dialog stays one line of the log.
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        log.write(line.toUtf8() + '\n');
    }
    // Returns true even when the file could not be opened: the dialog is still suppressed, and
    // only its line is lost.
    return true;
}

bool MessageDialogs::ScriptAnswersYes()
{
    return qEnvironmentVariable("CORVESSA_DIALOG_ANSWER") == QLatin1String("yes");
}

void MessageDialogs::showMessage(const QByteArray& text)
{
    // Notices always carry the product name as caption, not the Information caption.
    const QString caption = QLatin1String(DisplayName);
    const QString decoded = DecodeAnsi(text);
    if (LogForScript("notice", caption, decoded))
        return;
    QMessageBox box(QMessageBox::NoIcon, caption, decoded, QMessageBox::Ok, m_parent);
    box.exec();
}

bool MessageDialogs::askYesNo(const QByteArray& text, Kind kind)
{
    const QString caption = captionFor(kind);
    const QString decoded = DecodeAnsi(text);
    if (LogForScript("question", caption, decoded))
        return ScriptAnswersYes();
    QMessageBox box(kind == Kind::Information ? QMessageBox::Information : QMessageBox::Question, caption, decoded,
        QMessageBox::Yes | QMessageBox::No, m_parent);
    const StandardDialogTexts& texts = Messages().dialogTexts;
    setButtonText(box, QMessageBox::Yes, texts.yes);
    setButtonText(box, QMessageBox::No, texts.no);
    // This box has no Cancel button, so button() finds none and the Cancel text is skipped.
    setButtonText(box, QMessageBox::Cancel, texts.cancel);
    // Any result but Yes counts as no.
    return box.exec() == QMessageBox::Yes;
}

} // namespace corvessa
