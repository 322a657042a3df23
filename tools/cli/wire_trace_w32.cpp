#include "wire_trace.h"

namespace cli {

struct WireTrace::Relay {};

WireTrace::WireTrace() = default;
WireTrace::~WireTrace() = default;

bool WireTrace::start(const std::string&, const std::string&, std::string&, std::string& why) {
    why = "a wire trace is made on Linux only";
    return false;
}

void WireTrace::stop() {}

bool WireTrace::running() const { return false; }

}  // namespace cli
