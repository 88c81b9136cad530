#pragma once
// A small tree shaped like /sys for the Linux adapter reader: network interfaces, optionally on a
// USB device with manufacturer and product strings.
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

class SysfsFixture {
public:
    explicit SysfsFixture(const std::filesystem::path& root) : root_(root) {
        std::filesystem::create_directories(root_ / "class" / "net");
        std::filesystem::create_directories(root_ / "bus" / "usb");
        std::filesystem::create_directories(root_ / "bus" / "pci");
    }
    const std::filesystem::path& root() const { return root_; }

    // carrier: "1", "0", or empty for an interface that is down (the file cannot be read).
    // product empty: the adapter sits on PCI.
    void addAdapter(const std::string& name, int index, const std::string& carrier, const std::string& manufacturer,
                    const std::string& product) {
        namespace fs = std::filesystem;
        fs::path dev;
        if (product.empty()) {
            dev = root_ / "devices" / "pci0000:00" / ("0000:00:0" + std::to_string(index) + ".0");
            fs::create_directories(dev);
            fs::create_directory_symlink(root_ / "bus" / "pci", dev / "subsystem");
        } else {
            fs::path usbDev = root_ / "devices" / "usb1" / ("1-" + std::to_string(index));
            dev = usbDev / ("1-" + std::to_string(index) + ":1.0");
            fs::create_directories(dev);
            fs::create_directory_symlink(root_ / "bus" / "usb", usbDev / "subsystem");
            fs::create_directory_symlink(root_ / "bus" / "usb", dev / "subsystem");
            write(usbDev / "manufacturer", manufacturer + "\n");
            write(usbDev / "product", product + "\n");
        }
        fs::path iface = dev / "net" / name;
        fs::create_directories(iface);
        write(iface / "ifindex", std::to_string(index) + "\n");
        if (!carrier.empty()) write(iface / "carrier", carrier + "\n");
        fs::create_directory_symlink(dev, iface / "device");
        fs::create_directory_symlink(iface, root_ / "class" / "net" / name);
    }

private:
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
    std::filesystem::path root_;
};

}  // namespace testing_support
