// Where COM port n lives on this system.
#pragma once

#include <string>

namespace serial {

// "\\.\COM<n>" on Windows; on Linux $OSTRANA_COM_DIR/COM<n> when set, else /dev/ttyS<n-1>.
std::string com_device_path(int n);

}  // namespace serial
