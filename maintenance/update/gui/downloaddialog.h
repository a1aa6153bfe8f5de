#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include "platform/shellfolders.h"

class QEventLoop;
class QNetworkReply;

namespace Ui {
class TfrmDownloadSoftware;
}

namespace corvessa {

class UserDialogs;

// The client name the download gives the maker's web server.
inline constexpr char DownloadUserAgent[] = "Mozilla/3.0 (compatible; Indy Library)";

struct DownloadOptions {
    // Asks where to save, proposing a path; "" when the user cancels. Empty:
    // the toolkit's save dialog (no overwrite question).
    std::function<QString(QWidget* parent, const QString& proposedPath)> chooseSavePath;
    // Where the desktop folder is.
    const SpecialFolderSource* folders = &systemSpecialFolders();
    // A transfer that brings nothing for this long is given up.
    std::chrono::milliseconds inactivity{30000};
    // Called after a successful download: the user is to install the new
    // version, so the agent ends.
    std::function<void()> endAgent;
};

// The small dialog that downloads the new version's file: a status line, a
// progress bar and Annulla. It saves where the user chooses, replacing an
// existing file only once the whole file has arrived.
class TfrmDownloadSoftware final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmDownloadSoftware)

public:
    TfrmDownloadSoftware(UserDialogs& dialogs, DownloadOptions options, QWidget* parent = nullptr);
    ~TfrmDownloadSoftware() override;

    QByteArray DownloadUrl;
    // Set when the user cancels or the transfer stalls.
    bool Cancelled = false;

    // The whole download, then the dialog closes.
    void Aggiorna();
    void StartDownload();
    void SaveAndDownload();
    // Fetches `url` into `fileName`; true only when all of it arrived and
    // was written. On any failure nothing is left at `fileName` but what was
    // there before.
    bool downloadFile(const QByteArray& url, const QString& fileName);

    void cancel();
    void TimerTimeoutTimer();

    QTimer& TimerTimeout()
    {
        return m_timerTimeout;
    }
    // Whether a transfer is under way.
    bool Transferring() const
    {
        return !m_reply.isNull();
    }

signals:
    // Each progress report, after the bar has moved.
    void progressed(qint64 received, qint64 total);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void setUpForm();
    void IdHTTPWork(qint64 received, qint64 total);
    // Breaks the connection and ends the wait for it.
    void stopTransfer();

    std::unique_ptr<Ui::TfrmDownloadSoftware> ui;
    UserDialogs& m_dialogs;
    DownloadOptions m_options;
    QTimer m_timerTimeout;
    QPointer<QNetworkReply> m_reply;
    QEventLoop* m_loop = nullptr;
    bool m_stalled = false;
};

} // namespace corvessa
