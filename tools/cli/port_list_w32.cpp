// The COM ports of Windows: the system's serial map, the device namespace and the Ports class of
// SetupAPI for the names the Device Manager shows and the USB identity.
#include "port_list.h"

#include <windows.h>
// After windows.h, whose types they use.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>
#include <map>

namespace cli {

bool real_path(const std::string& path, std::string& real) {
    real = path;
    return true;
}

std::string device_for_name(const std::string&, const PortRoots&) { return ""; }

namespace {

// The device class "Ports (COM & LPT)".
const GUID ports_class = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// UTF-16 from the wide calls as UTF-8, the text every part of the program holds.
std::string utf8_of(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string registry_text(HKEY key, const wchar_t* name) {
    wchar_t data[256];
    DWORD size = sizeof data - sizeof data[0], type = 0;  // room for a terminator the value may lack
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return "";
    data[size / sizeof data[0]] = L'\0';
    return utf8_of(data);
}

// The instance id of the device's parent node ("" when none): for a port that is one interface
// of a composite USB device, the device itself, whose id holds the serial number.
std::string parent_instance_id(DEVINST node) {
    DEVINST parent = 0;
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
        CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN + 1, 0) != CR_SUCCESS)
        return "";
    return utf8_of(id);
}

// The friendly name and the USB identity of each present port of the Ports class, by its COM
// number (the device's PortName); ports found only there are added. The wide calls: a friendly
// name in the system's language keeps its letters.
void describe_from_setup(std::map<int, SerialPort>& found) {
    HDEVINFO set = SetupDiGetClassDevsW(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        std::string port_name = registry_text(key, L"PortName");
        RegCloseKey(key);
        int n = 0;
        if (!com_name(port_name, n)) continue;  // a printer port (LPT)
        SerialPort& p = found[n];
        p.com = n;
        if (p.kind.empty()) p.kind = "com";
        p.device = "\\\\.\\COM" + std::to_string(n);
        wchar_t text[512];
        if (SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                                              sizeof text - sizeof text[0], nullptr)) {
            text[511] = L'\0';
            p.friendly_name = utf8_of(text);
        }
        if (SetupDiGetDeviceInstanceIdW(set, &device, text, 512, nullptr))
            read_instance_ids(utf8_of(text), parent_instance_id(device.DevInst), p);
        if (!p.vendor_id.empty()) p.kind = "usb";
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<SerialPort> list_serial_ports(const PortRoots&) {
    std::map<int, SerialPort> found;
    auto add = [&](const std::string& name) {
        int n = 0;
        if (!com_name(name, n)) return;
        SerialPort& p = found[n];
        p.com = n;
        p.kind = "com";
        p.device = "\\\\.\\COM" + std::to_string(n);
    };
    // the serial ports the system has drivers for
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char value_name[256], data[256];
            DWORD name_len = sizeof value_name, data_len = sizeof data, type = 0;
            LONG got = RegEnumValueA(key, i, value_name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                     &data_len);
            if (got == ERROR_MORE_DATA) continue;  // too long for a COM name: the values after it still count
            if (got != ERROR_SUCCESS) break;
            if (type == REG_SZ && data_len > 0) add(std::string(data, strnlen(data, data_len)));
        }
        RegCloseKey(key);
    }
    // and every COM name in the device namespace (virtual ports, Wine's links); asked name by
    // name, since a listing of the whole namespace leaves some out
    char target[1024];
    for (int n = 1; n <= 255; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) add(name);
    }
    describe_from_setup(found);
    std::vector<SerialPort> out;
    for (auto& kv : found) out.push_back(kv.second);
    return out;
}

}  // namespace cli
