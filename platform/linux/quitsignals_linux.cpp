#include "platform/quitsignals.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QVariant>

namespace corvessa {
namespace {

// Written by the signal handler, read by the event loop: the usual
// self-pipe, since nothing else may be done inside a handler.
int signalPipe[2] = {-1, -1};

constexpr char RequestedProperty[] = "corvessaTerminationRequested";

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

} // namespace

void QuitOnTerminationRequest(QCoreApplication& application)
{
    if (signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier, &application] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[1], &byte, 1);
        notifier->setEnabled(false);
        application.setProperty(RequestedProperty, true);
        // exit(), not quit(): quit() would ask every window first, and a
        // termination request must not wait for a question nobody answers.
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // Under a file-size limit a write past it would end the process; ignored,
    // it fails like a full disk, which the agent copes with.
    ::signal(SIGXFSZ, SIG_IGN);
}

bool TerminationRequested(const QCoreApplication& application)
{
    return application.property(RequestedProperty).toBool();
}

} // namespace corvessa
