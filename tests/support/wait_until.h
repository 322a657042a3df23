// Waiting for a condition that another thread brings about, polling it every millisecond.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// True as soon as condition() holds; false when it still does not after ms milliseconds.
inline bool wait_until(const std::function<bool()>& condition, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}
