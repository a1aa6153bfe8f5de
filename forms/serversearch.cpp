#include "forms/serversearch.h"

#include <algorithm>
#include <climits>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTcpSocket>
#include <QTimer>

#include "common/text.h"
#include "common/userdialogs.h"
#include "forms/browsedialog.h"
#include "forms/searchdialog.h"
#include "i18n/messagetable.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int SearchNoticeMessage = 260;
constexpr int GatheringMessage = 261;
constexpr int TryingMessage = 262;

// The hourglass for as long as it lives; the cursor before it comes back.
class WaitCursor {
public:
    WaitCursor()
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~WaitCursor()
    {
        QApplication::restoreOverrideCursor();
    }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// Asleep in the event loop until the socket connects or the timer runs out.
// False when the loop cannot run because the agent is ending: the timer
// would never fire then, and waiting on would spin. A loop of its own is
// right here: the search dialog waits for each probe while the user watches
// it and may cancel, at start-up, before the engine runs.
bool waitForProbe(QTcpSocket& socket, QTimer& timer)
{
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    while (socket.state() != QAbstractSocket::ConnectedState && timer.isActive())
        if (loop.exec() != 0)
            return false;
    return true;
}

} // namespace

void GetServerList(QList<QByteArray>& list, const NetworkBrowser& browser, QWidget* parent)
{
    list.clear();
    const WaitCursor cursor;
    TfrmEsploraRete notice(parent);
    notice.show();
    QCoreApplication::processEvents();
    browser.ListDomainComputers(list);
}

QByteArray SearchServer(QTcpSocket& socket, QTimer& timer, const NetworkBrowser& browser, UserDialogs& dialogs,
    QWidget* parent, const SearchSettings& settings)
{
    timer.stop();
    timer.setSingleShot(true);
    timer.setInterval(settings.probeMs);
    const WaitCursor cursor;

    TfrmCercaServer form(parent);
    dialogs.showMessage(GetLangString(SearchNoticeMessage));
    form.show();
    form.pbProgress()->setValue(0);
    form.lbStato()->setText(DecodeAnsi(GetLangString(GatheringMessage)));
    QCoreApplication::processEvents();

    QList<QByteArray> computers;
    GetServerList(computers, browser, parent);
    form.pbProgress()->setMaximum(int(std::min<qsizetype>(computers.size(), INT_MAX)));

    QByteArray found;
    for (qsizetype i = 0; !form.Cancelled && found.isEmpty() && i < computers.size(); ++i) {
        const QByteArray& computer = computers[i];
        QByteArray status = GetLangString(TryingMessage);
        ReplaceText("XXX", '"' + computer + '"', status);
        form.lbStato()->setText(DecodeAnsi(status));
        form.pbProgress()->setValue(int(std::min<qsizetype>(i + 1, INT_MAX)));
        QCoreApplication::processEvents();

        // An attempt still pending from the last computer is dropped here,
        // or its late success would be taken for this one.
        socket.abort();
        socket.connectToHost(DecodeAnsi(computer), settings.port);
        timer.start();
        const bool waited = waitForProbe(socket, timer);
        timer.stop();
        if (socket.state() == QAbstractSocket::ConnectedState)
            found = computer;
        else if (!waited)
            break; // the agent is ending: no more computers are tried
    }
    // Nothing may connect once the search has given up.
    if (found.isEmpty())
        socket.abort();
    form.close();
    return found;
}

} // namespace corvessa
