/*
 * Runs the start-up update offer. It returns early when no update host is set or the machine is
 * offline, then calls CheckForUpdate silently and asks the user a yes/no question built from
 * messages 63 and 64 and the version taken from the returned file name. On Yes it shows a download
 * dialog and runs its whole download before returning. The dialog's endAgent callback is wrapped
 * so the offer can report whether the download succeeded.
 */
#include "maintenance/update/gui/updateoffer.h"

#include <QApplication>

#include "common/hosts.h"
#include "common/product.h"
#include "common/text.h"
#include "common/userdialogs.h"
#include "i18n/messagetable.h"
#include "maintenance/update/updatecheck.h"

namespace corvessa {
namespace {

constexpr int NewVersionMessage = 63;
constexpr int DownloadNowMessage = 64;

} // namespace

bool OfferUpdate(
    const QByteArray& updateHost, UserDialogs& dialogs, const UpdateEnvironment& environment, QWidget* parent)
{
    // No maker's host configured: nobody to ask.
    if (updateHost.isEmpty() || !IsInternetConnected(*environment.hostInfo))
        return false;
    UpdateCheckOptions check;
    check.updateHost = updateHost;
    check.timeout = environment.checkTimeout;
    check.dialogs = &dialogs;
    check.busy = [](bool busy) {
        if (busy) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            return;
        }
        // The check ends on the default cursor, whatever was shown before it.
        while (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
    };
    bool newer = false;
    QByteArray address;
    // Silent: a failed check shows nothing and simply gives false, like an answer that names
    // nothing newer.
    if (!CheckForUpdate(check, true, ProgramId, ProgramVersion, newer, address) || !newer)
        return false;
    const QByteArray question = GetLangString(NewVersionMessage) + ' ' + VersionFromFileName(UrlFileName(address)) + ' '
        + GetLangString(DownloadNowMessage);
    if (!dialogs.askYesNo(question, UserDialogs::Kind::Information))
        return false;

    // Set only through the wrapped endAgent, which the dialog calls after a successful download;
    // the caller's own endAgent still runs after it.
    bool ended = false;
    DownloadOptions options = environment.download;
    options.endAgent = [&ended, endAgent = environment.download.endAgent] {
        ended = true;
        if (endAgent)
            endAgent();
    };
    TfrmDownloadSoftware dialog(dialogs, std::move(options), parent);
    dialog.DownloadUrl = address;
    dialog.show();
    // Blocks until the download ends or is given up, so `ended` is final when it is read below.
    dialog.Aggiorna();
    return ended;
}

} // namespace corvessa
