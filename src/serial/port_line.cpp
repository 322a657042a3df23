#include "serial/com_port.h"
#include "serial/line.h"

namespace serial {

namespace {

CComPort& port_of(void* context) { return *static_cast<CComPort*>(context); }

WriteOutcome write(void* context, const unsigned char* bytes, int n) {
    int sent = port_of(context).write_array(bytes, n);
    if (sent < 0) return WriteOutcome::not_open;
    // An empty write counts as written; 5 bytes sent of 8 is cut_short.
    return sent == (n > 0 ? n : 0) ? WriteOutcome::written : WriteOutcome::cut_short;
}

int read(void* context, unsigned char* bytes, int n) { return port_of(context).read_line(bytes, n); }

void purge(void* context) { port_of(context).purge(); }

bool is_open(void* context) { return port_of(context).is_open(); }

bool is_gone(void* context) { return port_of(context).gone(); }

int available(void* context) { return port_of(context).available(); }

int wait_available(void* context, int ms) { return port_of(context).wait_available(ms); }

}  // namespace

Line port_line(CComPort& port) { return Line{&port, write, read, purge, is_open, is_gone, available, wait_available}; }

}  // namespace serial
