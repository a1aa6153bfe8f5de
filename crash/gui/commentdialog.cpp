/*
 * Asks the user for a comment before a crash report is mailed. CrashReportHook acts only on the
 * before-send action: it shows TfrmEurekaDialog, or in a scripted run takes the comment and answer
 * from the environment, then rewrites the reporter's mail options from the result. Confirmed is
 * reset to false whenever the program shows the dialog and set true only by the send button.
 */
#include "crash/gui/commentdialog.h"

#include <QApplication>
#include <QShowEvent>

#include "crash/gui/crashui.h"
#include "forms/formplacement.h"
#include "forms/messagedialogs.h"
#include "forms/translateform.h"
#include "i18n/messagetable.h"
#include "platform/ansi.h"
#include "ui_TfrmEurekaDialog.h"

namespace corvessa {
namespace {

constexpr int CancelMessage = 173;

// A message the table lacks comes back as its "Translation error" text,
// which tells the user nothing: the fixed text is shown instead.
QString messageOr(int number, const char* fallback)
{
    const QByteArray text = GetLangString(number);
    // Checks for the fixed prefix of that text.
    if (text.startsWith("Translation error : "))
        return QLatin1String(fallback);
    return DecodeAnsi(text);
}

} // namespace

TfrmEurekaDialog::TfrmEurekaDialog(QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmEurekaDialog>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    connect(ui->btOk, &QPushButton::clicked, this, &TfrmEurekaDialog::send);
    connect(ui->btAnnulla, &QPushButton::clicked, this, &TfrmEurekaDialog::cancel);
    setUpForm();
}

TfrmEurekaDialog::~TfrmEurekaDialog() = default;

void TfrmEurekaDialog::setUpForm()
{
    // If translating the form or reading the message table throws, the fixed texts are used so the
    // dialog still has readable labels.
    try {
        TranslateForm(this);
        SetTexts();
    } catch (...) {
        setWindowTitle(QLatin1String(CrashDialogTitle));
        ui->btAnnulla->setText(QLatin1String(CrashCancelFallback));
        ui->lbMessaggio->setText(QLatin1String(CrashLabelFallback));
    }
}

void TfrmEurekaDialog::SetTexts()
{
    setWindowTitle(QLatin1String(CrashDialogTitle));
    ui->btAnnulla->setText(messageOr(CancelMessage, CrashCancelFallback));
    ui->lbMessaggio->setText(messageOr(CrashCommentMessage, CrashLabelFallback));
}

QByteArray TfrmEurekaDialog::CommentText() const
{
    return EncodeAnsi(ui->meMsg->toPlainText());
}

QLabel* TfrmEurekaDialog::lbMessaggio() const
{
    return ui->lbMessaggio;
}

QPlainTextEdit* TfrmEurekaDialog::meMsg() const
{
    return ui->meMsg;
}

QPushButton* TfrmEurekaDialog::btOk() const
{
    return ui->btOk;
}

QPushButton* TfrmEurekaDialog::btAnnulla() const
{
    return ui->btAnnulla;
}

void TfrmEurekaDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system; centring and resetting Confirmed happen
    // only on a show the program asks for.
    if (event->spontaneous())
        return;
    CentreOnScreen(*this);
    FormShow();
}

void TfrmEurekaDialog::FormShow()
{
    Confirmed = false;
}

void TfrmEurekaDialog::send()
{
    Confirmed = true;
    accept();
}

void TfrmEurekaDialog::cancel()
{
    reject();
}

void CrashReportHook(CrashReporter& reporter, const CrashReport&, int action, bool& execute)
{
    if (action != CrashActionBeforeSendMail)
        return;
    // Parented to the active window, if there is one.
    TfrmEurekaDialog dialog(QApplication::activeWindow());
    dialog.SetTexts();
    // In a scripted run the dialog is never shown: the comment comes from CORVESSA_CRASH_COMMENT
    // and the answer from ScriptAnswersYes.
    if (MessageDialogs::LogForScript("comment", dialog.windowTitle(), dialog.lbMessaggio()->text())) {
        dialog.meMsg()->setPlainText(qEnvironmentVariable("CORVESSA_CRASH_COMMENT"));
        dialog.Confirmed = MessageDialogs::ScriptAnswersYes();
    } else {
        dialog.exec();
    }
    // Clearing execute makes prepareSend decline and move the report aside.
    execute = dialog.Confirmed;
    CrashMailOptions& options = reporter.Options();
    if (dialog.Confirmed) {
        // A confirmed send goes to the support mailbox only, through the maker's mail host or by
        // direct delivery when that is empty, with an empty sender and a body of comment, extra
        // info and language code.
        options.sendMethod = DirectDeliveryMethod;
        options.mailHost = reporter.settings().makerMailHost;
        options.body = ComposeCrashBody(dialog.CommentText(), reporter.CrashReportExtraInfo, CurrentLanguageCode());
        options.senderAddress.clear();
        options.recipients = {reporter.settings().supportMailbox};
    } else {
        // On cancel only the mail host is cleared; the other options stay as they were.
        options.mailHost.clear();
    }
    // The extra info serves one dialog at most, whether or not the report was sent.
    reporter.CrashReportExtraInfo.clear();
}

} // namespace corvessa
