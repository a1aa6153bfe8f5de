#pragma once

#include <chrono>

#include <QByteArray>

#include "maintenance/update/gui/downloaddialog.h"
#include "platform/hostinfo.h"

class QWidget;

namespace corvessa {

class UserDialogs;

// What the start-up offer of a new version needs from its surroundings;
// tests give their own.
struct UpdateEnvironment {
    const HostInfoSource* hostInfo = &systemHostInfo();
    // The check holds up the start, so it is kept short.
    std::chrono::milliseconds checkTimeout{10000};
    DownloadOptions download;
};

// The start-up check and offer: when the machine is connected and an update
// host is configured, asks the service silently; when it names a newer
// version, asks the user (messages 63 and 64) and, on Yes, downloads it.
// True when the download succeeded and the agent is to end.
bool OfferUpdate(const QByteArray& updateHost, UserDialogs& dialogs, const UpdateEnvironment& environment,
    QWidget* parent = nullptr);

} // namespace corvessa
