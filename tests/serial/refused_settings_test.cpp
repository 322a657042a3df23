// A port whose line settings the system refuses is not opened: it would talk cooked (echo, line
// editing) or at another rate. The system's tcsetattr is replaced in this program (a definition in
// the executable comes before the C library's): it fails, or changes nothing and says it did.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <termios.h>

#include "pty_peer.h"
#include "serial/com_port.h"

namespace {

enum class Settings { taken, refused, ignored };
Settings settings = Settings::taken;

}  // namespace

extern "C" int tcsetattr(int fd, int actions, const struct termios* t) {
    using Real = int (*)(int, int, const struct termios*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    switch (settings) {
    case Settings::refused: errno = EINVAL; return -1;
    case Settings::ignored: return 0;
    case Settings::taken: break;
    }
    return real(fd, actions, t);
}

namespace {

TEST(RefusedSettings, APortWhoseSettingsAreNotTakenIsNotOpened) {
    constexpr int com = 8;
    PtyPeer peer{com};
    for (Settings s : {Settings::refused, Settings::ignored}) {
        // the line as a terminal leaves it: cooked, echoing
        termios cooked;
        ASSERT_EQ(tcgetattr(peer.master(), &cooked), 0);
        cooked.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(peer.master(), TCSANOW, &cooked), 0);
        settings = s;
        serial::CComPort port;
        EXPECT_EQ(port.open(com), -1);
        EXPECT_FALSE(port.is_open());
        settings = Settings::taken;
        // and the device was let go: the next open takes it
        EXPECT_EQ(port.open(com), com);
        port.release();
    }
}

}  // namespace
