#include "serial/port_session.h"

#include <new>

namespace serial {

PortSessions::~PortSessions() {
    PortSession* s = session_.exchange(nullptr);
    if (!s) return;
    close_device(*s->device);
    delete s;
}

bool PortSessions::install(PortDevice* device) {
    PortSession* s = new (std::nothrow) PortSession{device};
    if (!s) return false;
    PortSession* none = nullptr;
    if (session_.compare_exchange_strong(none, s)) return true;
    delete s;  // another thread opened a port meanwhile
    return false;
}

int PortSessions::close() {
    PortSession* s = session_.exchange(nullptr);
    if (!s) return -1;
    // Then entering_ before users: a transfer still entering may have read the old pointer without
    // being counted in users yet.
    wake_device(*s->device);
    while (entering_.load() != 0) pause_briefly();
    while (s->users.load() != 0) pause_briefly();
    int closed = close_device(*s->device);
    delete s;
    return closed;
}

bool PortSessions::gone() {
    SessionUse use(*this);
    return use.gone();
}

SessionUse::SessionUse(PortSessions& sessions) : sessions_(sessions) {
    // Raised before session_ is read, so that close() cannot miss this transfer.
    sessions_.entering_.fetch_add(1);
    session_ = sessions_.session_.load();
    if (session_) session_->users.fetch_add(1);
    sessions_.entering_.fetch_sub(1);
}

SessionUse::~SessionUse() {
    // The last touch of the session: close() may free it once users reaches 0.
    if (session_) session_->users.fetch_sub(1);
}

}  // namespace serial
