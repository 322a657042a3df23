// No exception crosses the C interface: each export's body runs inside guarded(), which answers
// anything thrown (a path copy or a buffer that could not grow) with the boundary's failure value.
#pragma once

namespace api {

template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return -1;
    }
}

}  // namespace api
