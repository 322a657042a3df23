// The command line of ostrana-sim.
#pragma once

#include <string>
#include <vector>

#include "fault_plan.h"

struct SimOptions {
    std::string device;  // empty: serve a new pseudo-terminal
    std::string link;    // symlink made to the served slave/device
    std::string transcript;
    std::string wire_out;
    std::string flash_out;
    std::string erased_out;
    long baud = 0;                     // 0: line not paced (pty) / 38400 (device)
    long latency_ms = 0;               // the adapter's latency timer: every answer this much later
    std::vector<std::string> loaders;  // loader images the ROM runs besides the sample loader
    bool any_loader = false;           // the ROM runs every whole boot table as the loader
    bool help = false;
    bool version = false;
    FaultPlan faults;
};

// Parses argv[1..]; on failure returns false and a one-line message in error.
bool parse_args(const std::vector<std::string>& args, SimOptions& out, std::string& error);

const char* sim_usage();
