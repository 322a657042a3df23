// What the port does the same way on every system: the session bookkeeping decides.
#include "serial/com_port.h"

#include <cstring>

namespace serial {

int CComPort::open(int n) {
    if (n > 255) return -1;
    PortDevice* device = open_device(n);
    if (!device) return -1;
    // A port whose settings the system refused would talk at another rate, or cooked (echo,
    // line editing): the update would only fail later, so it is not opened.
    if (!prepare_device(*device) || !sessions.install(device)) {  // install: another thread opened one meanwhile
        close_device(*device);
        return -1;
    }
    return n;
}

int CComPort::close() { return sessions.close(); }

bool CComPort::is_open() const { return sessions.is_open(); }

bool CComPort::gone() { return sessions.gone(); }

void CComPort::release() {
    if (is_open()) close();
}

int CComPort::write_string(const char* text) {
    return write_array(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

}  // namespace serial
