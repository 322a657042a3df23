// What the port does the same way on every system: the session bookkeeping decides.
#include "serial/com_port.h"

int CComPort::close() { return sessions.close(); }

void CComPort::abandon() { sessions.abandon(); }

bool CComPort::is_open() const { return sessions.is_open(); }

bool CComPort::gone() { return sessions.gone(); }

void CComPort::release() {
    if (is_open()) close();
}
