#include "platform/quitsignals.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QVariant>

namespace corvessa {
namespace {

constexpr char RequestedProperty[] = "corvessaTerminationRequested";

// The console handler gets no context; it is the one place that must
// find the application by itself.
std::atomic<QCoreApplication*> watchedApplication{nullptr};

void requestExit(QCoreApplication* application)
{
    // Queued: the request may come on another thread (console handler).
    QMetaObject::invokeMethod(
        application,
        [application] {
            application->setProperty(RequestedProperty, true);
            // exit(), not quit(): nobody is there to answer a question.
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    QCoreApplication* application = watchedApplication.load();
    if (!application)
        return FALSE;
    requestExit(application);
    // On close, logoff and shutdown the process ends as soon as this returns:
    // hold on while the event loop closes in order (the process exits from
    // main and takes this thread with it).
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        Sleep(10000);
    return TRUE;
}

// A windowed agent hears of the end of the session as WM_ENDSESSION.
class EndSessionFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override
    {
        (void)result;
        if (eventType != "windows_generic_MSG")
            return false;
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam) {
            if (QCoreApplication* application = watchedApplication.load())
                requestExit(application);
        }
        return false;
    }
};

} // namespace

void QuitOnTerminationRequest(QCoreApplication& application)
{
    QCoreApplication* expected = nullptr;
    if (!watchedApplication.compare_exchange_strong(expected, &application))
        return;
    static EndSessionFilter filter;
    application.installNativeEventFilter(&filter);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool TerminationRequested(const QCoreApplication& application)
{
    return application.property(RequestedProperty).toBool();
}

} // namespace corvessa
