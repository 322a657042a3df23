// Address selection, the stop-all byte and the two-axis exercise loop on the controllers' line.
#pragma once

class CComPort;
class CUpdateJob;

namespace exercise {

// 0x01, then the low 8 bits of address + 47: the controller the following bytes are meant for.
// The writes' results are not looked at; with no port open nothing is sent.
void select_address(CComPort& port, int address);
// The one byte that stops every controller on the line.
void stop_all(CComPort& port);

// Claims the activity for the exercise, resets the job's progress and starts the exercise
// thread, which uses the port current at each of its writes; false when refused (another
// activity is at work or winding down) or when no thread could be started.
bool start(CUpdateJob& job);

}  // namespace exercise
