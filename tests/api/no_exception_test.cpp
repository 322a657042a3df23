// No exception crosses the C interface: with every allocation failing, the exports that copy
// paths or build a device path answer -1 and leave the library as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "activity/activity.h"
#include "ostrana.h"
#include "pty_peer.h"

namespace {
std::atomic<bool> allocations_fail{false};
}

// The replacement pair takes memory from malloc and gives it back with free; AddressSanitizer's own
// operator new may still serve a few allocations made before the program's pair is bound.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(std::size_t n) {
    if (allocations_fail.load()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

struct FailingAllocations {
    FailingAllocations() { allocations_fail = true; }
    ~FailingAllocations() { allocations_fail = false; }
};

TEST(NoException, ExportsAnswerMinusOneWhenMemoryRunsOut) {
    PtyPeer peer(3);
    ASSERT_EQ(init_dll(), 0);
    const std::string path(300, 'x');  // longer than any text kept without the heap
    int state = update_state();
    {
        FailingAllocations failing;
        EXPECT_EQ(start_update(path.c_str(), path.c_str()), -1);
        EXPECT_EQ(portscan(3), -1);
        EXPECT_EQ(open_comx(3), -1);
    }
    EXPECT_TRUE(activity::idle()) << "a refused start left the activity claimed";
    EXPECT_EQ(update_state(), state);
    // and the library works on
    EXPECT_EQ(open_comx(3), 0);
    EXPECT_EQ(sendbyte(0x141), 0x41);
    EXPECT_GT(close_comx(), 0);
}

}  // namespace
