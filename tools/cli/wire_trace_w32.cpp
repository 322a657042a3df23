#include "wire_trace.h"

namespace cli {

struct WireTrace::Relay {};

WireTrace::WireTrace() = default;
WireTrace::~WireTrace() = default;

bool WireTrace::start(const std::string&, const std::string&, std::string&, std::string& why) {
    why = wire_trace_missing();
    return false;
}

void WireTrace::stop() {}

bool WireTrace::running() const { return false; }

const char* wire_trace_missing() { return "a wire trace is made on Linux only"; }

}  // namespace cli
