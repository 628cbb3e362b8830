// The system's serial devices, from libudev.
//
// Which ttys count: those with a parent device (virtual consoles, ptys and
// /dev/console have none), except serial-core ports whose "type" is 0
// (PORT_UNKNOWN): the 8250 driver makes its configured number of ttyS ports
// whether or not a UART answers at their address, and such a placeholder
// never carries a byte.
#include "PortList.h"

#include "PortTable.h"
#include "SerialDevicePath.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace korrin::serial::ports {

namespace {

constexpr const char* kByIdDir = "/dev/serial/by-id";

std::string Text(const char* value) { return value == nullptr ? std::string() : std::string(value); }

std::string Attribute(udev_device* device, const char* name) {
    return device == nullptr ? std::string() : Text(udev_device_get_sysattr_value(device, name));
}

std::string UdevByIdName(udev_device* device) {
    udev_list_entry* link = nullptr;
    udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(device)) {
        const std::string name = Text(udev_list_entry_get_name(link));
        if (name.rfind(std::string(kByIdDir) + "/", 0) == 0) return name;
    }
    // Without a running udev daemon the device database, and with it the links,
    // may be missing while /dev/serial/by-id still exists (made by the host).
    const char* node = udev_device_get_devnode(device);
    return node == nullptr ? std::string() : ByIdName(node, kByIdDir);
}

std::optional<int> Milliseconds(const std::string& text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c == '\n') break;
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool IsPlaceholder(udev_device* device) {
    const char* type = udev_device_get_sysattr_value(device, "type");
    return type != nullptr && std::strtol(type, nullptr, 10) == 0;
}

DeviceRecord Describe(udev_device* device, udev_device* parent) {
    DeviceRecord record;
    record.devNode = Text(udev_device_get_devnode(device));
    record.byId = UdevByIdName(device);
    // Not owned: freed with the device.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    record.vendorId = Attribute(usb, "idVendor");
    record.productId = Attribute(usb, "idProduct");
    record.manufacturer = Attribute(usb, "manufacturer");
    record.product = Attribute(usb, "product");
    record.serialNumber = Attribute(usb, "serial");
    // The driver that serves the port: the usb-serial port (ftdi_sio, cp210x),
    // the USB interface (cdc_acm) or the platform device (serial8250). Newer
    // kernels put serial-core's own "port" and "ctrl" devices in between.
    for (udev_device* up = parent; up != nullptr && record.driver.empty(); up = udev_device_get_parent(up)) {
        if (Text(udev_device_get_subsystem(up)) == "serial-base") continue;
        record.driver = Text(udev_device_get_driver(up));
        break;
    }
    if (record.driver.empty()) record.driver = Text(udev_device_get_property_value(device, "ID_USB_DRIVER"));
    // FTDI adapters have the timer on their usb-serial port.
    for (udev_device* holder : {device, parent}) {
        const std::string latency = Attribute(holder, "latency_timer");
        if (!latency.empty()) {
            record.latencyTimerMs = Milliseconds(latency);
            break;
        }
    }
    record.check = CheckAccess(record.devNode);
    return record;
}

}  // namespace

bool ListSerialDevices(std::vector<DeviceRecord>& devices, std::string& error) {
    devices.clear();
    // The stand-in device list replaces the system's here too.
    if (const char* seam = std::getenv(kDeviceListVariable)) {
        for (const SerialDevice& d : ListTableDevices()) {
            DeviceRecord record;
            record.devNode = d.devNode;
            record.byId = std::string(seam) + "/" + d.byId + (d.byPath.empty() ? "" : "/" + d.byPath);
            record.check = CheckAccess(record.devNode);
            devices.push_back(std::move(record));
        }
        return true;
    }
    if (access("/sys/class/tty", F_OK) != 0) {
        error = std::string("cannot read /sys/class/tty: ") + std::strerror(errno);
        return false;
    }
    udev* context = udev_new();
    if (context == nullptr) {
        error = "cannot start libudev";
        return false;
    }
    udev_enumerate* enumerate = udev_enumerate_new(context);
    int rc = enumerate == nullptr ? -ENOMEM : udev_enumerate_add_match_subsystem(enumerate, "tty");
    if (rc >= 0) rc = udev_enumerate_scan_devices(enumerate);
    if (rc < 0) {
        error = std::string("cannot list the tty devices through udev: ") + std::strerror(-rc);
        udev_enumerate_unref(enumerate);
        udev_unref(context);
        return false;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
        if (device == nullptr) continue;
        udev_device* parent = udev_device_get_parent(device);
        if (udev_device_get_devnode(device) != nullptr && parent != nullptr && !IsPlaceholder(device)) {
            devices.push_back(Describe(device, parent));
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    udev_unref(context);
    std::sort(devices.begin(), devices.end(),
              [](const DeviceRecord& a, const DeviceRecord& b) { return NaturalLess(a.devNode, b.devNode); });
    return true;
}

}  // namespace korrin::serial::ports
