#include "maintenance/update/gui/downloaddialog.h"

#include <algorithm>
#include <climits>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSaveFile>
#include <QShowEvent>

#include "common/folders.h"
#include "common/product.h"
#include "common/text.h"
#include "common/userdialogs.h"
#include "forms/formplacement.h"
#include "forms/translateform.h"
#include "i18n/messagetable.h"
#include "maintenance/update/updatecheck.h"
#include "platform/ansi.h"
#include "ui_TfrmDownloadSoftware.h"

namespace corvessa {
namespace {

constexpr int SavedMessage = 65;
constexpr int FailedMessage = 67;
constexpr int DownloadingMessage = 69;
constexpr int StalledMessage = 70;
constexpr int CancelledMessage = 71;

QString askSavePath(QWidget* parent, const QString& proposedPath)
{
    // The user picks an existing folder; a file already there is replaced
    // without a question, as the download always did.
    return QFileDialog::getSaveFileName(parent, QString(), proposedPath, QString(), nullptr,
        QFileDialog::DontConfirmOverwrite | QFileDialog::DontResolveSymlinks);
}

} // namespace

TfrmDownloadSoftware::TfrmDownloadSoftware(UserDialogs& dialogs, DownloadOptions options, QWidget* parent)
    : QDialog(parent)
    , ui(std::make_unique<Ui::TfrmDownloadSoftware>())
    , m_dialogs(dialogs)
    , m_options(std::move(options))
{
    ui->setupUi(this);
    // A small fixed dialog above every other window.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
        | Qt::WindowStaysOnTopHint);
    setFixedSize(224, 80);
    m_timerTimeout.setObjectName(QStringLiteral("TimerTimeout"));
    m_timerTimeout.setSingleShot(true);
    m_timerTimeout.setInterval(m_options.inactivity);
    connect(&m_timerTimeout, &QTimer::timeout, this, &TfrmDownloadSoftware::TimerTimeoutTimer);
    connect(ui->btAnnulla, &QPushButton::clicked, this, &TfrmDownloadSoftware::cancel);
    setUpForm();
}

TfrmDownloadSoftware::~TfrmDownloadSoftware() = default;

void TfrmDownloadSoftware::setUpForm()
{
    TranslateForm(this);
}

void TfrmDownloadSoftware::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    CentreOnScreen(*this);
    ui->pbProgress->setValue(0);
}

void TfrmDownloadSoftware::closeEvent(QCloseEvent* event)
{
    // The frame only hides the dialog; the transfer goes on to its end.
    // Its inactivity watch stays on, or a stalled transfer could never end
    // once nobody can see its Annulla any more.
    event->accept();
    hide();
}

void TfrmDownloadSoftware::Aggiorna()
{
    Cancelled = false;
    m_stalled = false;
    StartDownload();
    if (isVisible() && !Cancelled)
        close();
}

void TfrmDownloadSoftware::StartDownload()
{
    ui->LabelStato->setText(DecodeAnsi(GetLangString(DownloadingMessage) + "..."));
    SaveAndDownload();
}

void TfrmDownloadSoftware::SaveAndDownload()
{
    const QString name = DecodeAnsi(UrlFileName(DownloadUrl));
    const QString desktop = GetSpecialFolder(FolderDesktop, *m_options.folders);
    const QString proposed = desktop.isEmpty() ? name : QDir(desktop).filePath(name);
    const QString path
        = m_options.chooseSavePath ? m_options.chooseSavePath(this, proposed) : askSavePath(this, proposed);
    if (path.isEmpty())
        return;
    if (downloadFile(DownloadUrl, path)) {
        m_timerTimeout.stop();
        QString folder = QFileInfo(path).absolutePath();
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        m_dialogs.showMessage(GetLangString(SavedMessage) + ' ' + EncodeAnsi(QDir::toNativeSeparators(folder)));
        if (m_options.endAgent)
            m_options.endAgent();
    } else if (m_stalled) {
        m_dialogs.showMessage(GetLangString(StalledMessage) + '.');
    } else if (Cancelled) {
        m_dialogs.showMessage(GetLangString(CancelledMessage) + '.');
    } else {
        m_dialogs.showMessage(GetLangString(FailedMessage));
    }
}

bool TfrmDownloadSoftware::downloadFile(const QByteArray& url, const QString& fileName)
{
    if (!IsDownloadableAddress(url))
        return false;
    // Written beside the target and put in its place only when complete, so
    // a failed download leaves no partial file and keeps an older one.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;

    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(DecodeAnsi(url), QUrl::StrictMode));
    request.setRawHeader("Accept", "text/html, */*");
    // The file as it is: its announced length is then the length to expect.
    request.setRawHeader("Accept-Encoding", "identity");
    // The maker's service has always seen this client name.
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(DownloadUserAgent));
    QNetworkReply* reply = manager.get(request);
    m_reply = reply;
    bool diskError = false;
    qint64 received = 0;
    qint64 expected = -1;
    QEventLoop loop;
    // Transfer begin: the size the server announces, if any.
    connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        expected = length.isValid() ? length.toLongLong() : -1;
    });
    // Every chunk is a progress report: the toolkit's own progress signal
    // skips chunks that come close together, and the last one may be among them.
    connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        const QByteArray chunk = reply->readAll();
        if (diskError)
            return;
        if (file.write(chunk) != chunk.size()) {
            diskError = true;
            stopTransfer();
            return;
        }
        received += chunk.size();
        IdHTTPWork(received, expected);
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Watched from the request on: a server that never answers is a stall too.
    m_timerTimeout.start();
    // The dialog waits for its transfer in a loop of its own, as the update
    // offer waits for the dialog: the user watches the bar and may cancel,
    // and the agent does not start before the offer is over.
    m_loop = &loop;
    if (!reply->isFinished())
        loop.exec();
    m_loop = nullptr;
    m_timerTimeout.stop();

    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    if (!diskError && file.write(rest) != rest.size())
        diskError = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool complete = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300
        && (expected < 0 || received + rest.size() == expected);
    m_reply = nullptr;
    delete reply;
    if (complete && !diskError && !Cancelled)
        return file.commit();
    file.cancelWriting();
    return false;
}

void TfrmDownloadSoftware::IdHTTPWork(qint64 received, qint64 total)
{
    m_timerTimeout.stop();
    // The bar counts in ints: very large files count in coarser units. An
    // unknown size shows as a busy bar.
    int shift = 0;
    while ((std::max(total, received) >> shift) > INT_MAX)
        ++shift;
    ui->pbProgress->setMaximum(total > 0 ? int(total >> shift) : 0);
    ui->pbProgress->setValue(int(received >> shift));
    if (!Cancelled)
        m_timerTimeout.start();
    emit progressed(received, total);
}

void TfrmDownloadSoftware::TimerTimeoutTimer()
{
    m_stalled = true;
    Cancelled = true;
    m_timerTimeout.stop();
    stopTransfer();
}

void TfrmDownloadSoftware::stopTransfer()
{
    // Not from inside the transfer's own signals (Annulla may be pressed
    // while a progress report runs): the reply would finish without saying so.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_reply)
                m_reply->abort();
            if (m_loop)
                m_loop->quit();
        },
        Qt::QueuedConnection);
}

void TfrmDownloadSoftware::cancel()
{
    m_timerTimeout.stop();
    Cancelled = true;
    stopTransfer();
    close();
}

} // namespace corvessa
