/*
 * Checks MessageDialogs, which shows Yes/No questions and notices as message boxes. Their captions
 * and button texts follow the last successful LoadLanguage, and text given as Windows-1252 bytes
 * is shown decoded. When the dialog log and answer environment variables are set, it writes each
 * dialog as one log line and answers from the variable instead of opening a box. Modal boxes are
 * read and answered from a queued timer, because each dialog call blocks until its box closes.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "forms/messagedialogs.h"
#include "i18n/messagetable.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Holds what answerNextBox saw of a box; the button texts are sorted so that comparisons do not
// depend on button order.
struct SeenBox {
    QString caption;
    QString text;
    QStringList buttons;
};

// Reads the message box that opens next and presses one of its buttons.
void answerNextBox(SeenBox& seen, QMessageBox::StandardButton press)
{
    // The zero-delay timer fires inside the box's own modal loop, because askYesNo and showMessage
    // return only once a button is pressed.
    QTimer::singleShot(0, [&seen, press] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen.caption = box->windowTitle();
        seen.text = box->text();
        for (QAbstractButton* button : box->buttons())
            seen.buttons.append(button->text());
        seen.buttons.sort();
        // press must be one of the box's standard buttons, since button() gives null for any
        // other.
        box->button(press)->click();
    });
}

TEST(MessageDialogsTest, QuestionsUseTheLanguageOfTheLastLoad)
{
    test::TempHome home;
    home.writeLanguageFile("[components]\n[sourcestrings]\n1.ita=x\n");
    // Language 3's standard row supplies the caption and the Yes/No texts, while the question
    // bytes are shown decoded as Windows-1252.
    ASSERT_TRUE(LoadLanguage(3));
    MessageDialogs dialogs;

    SeenBox seen;
    answerNextBox(seen, QMessageBox::Yes);
    EXPECT_TRUE(dialogs.askYesNo("\xBFSeguro?", UserDialogs::Kind::Information));
    EXPECT_EQ(seen.caption, QStringLiteral("Informaci\u00F3n"));
    EXPECT_EQ(seen.text, QStringLiteral("\u00BFSeguro?"));
    EXPECT_EQ(seen.buttons, QStringList({QStringLiteral("No"), QStringLiteral("S\u00ED")}));

    // Loading language 4 switches both the caption and the button texts for the next box.
    ASSERT_TRUE(LoadLanguage(4));
    SeenBox second;
    answerNextBox(second, QMessageBox::No);
    EXPECT_FALSE(dialogs.askYesNo("Sicher?", UserDialogs::Kind::Confirmation));
    EXPECT_EQ(second.caption, QStringLiteral("Bevestig"));
    EXPECT_EQ(second.buttons, QStringList({QStringLiteral("Ja"), QStringLiteral("Nein")}));

    // A failed load leaves the texts of the last successful one.
    QFile::remove(home.commonProductFolder() + QStringLiteral("/language.txt"));
    ASSERT_FALSE(LoadLanguage(1));
    SeenBox third;
    answerNextBox(third, QMessageBox::No);
    // The answer is not checked here; only the texts shown are.
    dialogs.askYesNo("?", UserDialogs::Kind::Confirmation);
    EXPECT_EQ(third.caption, QStringLiteral("Bevestig"));
    EXPECT_EQ(third.buttons, QStringList({QStringLiteral("Ja"), QStringLiteral("Nein")}));
}

TEST(MessageDialogsTest, NoticesHaveOneOkButton)
{
    MessageDialogs dialogs;
    SeenBox seen;
    answerNextBox(seen, QMessageBox::Ok);
    // A notice takes the application name as its caption and has a single button.
    dialogs.showMessage("Gi\xE0 in esecuzione");
    EXPECT_EQ(seen.caption, QStringLiteral("Corvessa Printer Monitor"));
    EXPECT_EQ(seen.text, QStringLiteral("Gi\u00E0 in esecuzione"));
    EXPECT_EQ(seen.buttons.size(), 1);
}

TEST(MessageDialogsTest, ScriptedRunsLogAndAnswer)
{
    test::TempHome home;
    const QString log = home.root() + QStringLiteral("/dialogs.log");
    qputenv("CORVESSA_DIALOG_LOG", QFile::encodeName(log));
    // With an answer set, no box is opened: yes gives true and no gives false, as the two
    // questions below show.
    qputenv("CORVESSA_DIALOG_ANSWER", "yes");
    MessageDialogs dialogs;
    // The newline in a notice is logged as a space, so each dialog keeps to one log line.
    dialogs.showMessage("line one\nline two");
    EXPECT_TRUE(dialogs.askYesNo("Continue?", UserDialogs::Kind::Information));
    qputenv("CORVESSA_DIALOG_ANSWER", "no");
    EXPECT_FALSE(dialogs.askYesNo("Again?", UserDialogs::Kind::Confirmation));
    qunsetenv("CORVESSA_DIALOG_LOG");
    qunsetenv("CORVESSA_DIALOG_ANSWER");

    const QList<QByteArray> lines = test::readFile(log).split('\n');
    // Three dialogs give three lines, and splitting after the final newline adds an empty fourth.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QByteArray("notice\tCorvessa Printer Monitor\tline one line two"));
    // Question lines also carry a field between the kind and the text, which is not checked here.
    EXPECT_TRUE(lines[1].startsWith("question\t")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].endsWith("\tContinue?"));
    EXPECT_TRUE(lines[2].endsWith("\tAgain?"));
}

} // namespace
