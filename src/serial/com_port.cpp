// What the port does the same way on every system: the session bookkeeping decides.
#include "serial/com_port.h"

#include <cstring>

int CComPort::close() { return sessions.close(); }

bool CComPort::is_open() const { return sessions.is_open(); }

bool CComPort::gone() { return sessions.gone(); }

void CComPort::release() {
    if (is_open()) close();
}

int CComPort::write_string(const char* text) {
    return write_array(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}
