#!/bin/sh
# Gives the classroom response receiver's USB network adapter its fixed address. The service runs
# it with /bin/sh when the receiver is connected with another address, and checks again 30 seconds
# later. The adapter is the one whose USB device's manufacturer and product strings name the
# receiver's chip, as the service finds it.
adapter="LAN9500A USB 2.0 to Ethernet 10/100 Adapter"
address=192.168.234.10/24

# The manufacturer and product strings of the USB device an interface sits on, if any.
usb_description() {
    dev=$(readlink -f "/sys/class/net/$1/device" 2>/dev/null) || return 0
    for d in "$dev" "$(dirname "$dev")"; do
        if [ -f "$d/product" ]; then
            printf '%s %s' "$(cat "$d/manufacturer" 2>/dev/null)" "$(cat "$d/product")"
            return 0
        fi
    done
}

found=0
for path in /sys/class/net/*; do
    name=$(basename "$path")
    case "$(usb_description "$name")" in
        *"$adapter"*) ;;
        *) continue ;;
    esac
    found=1
    # Like the static address of the Windows adapter: this address and no other.
    ip address flush dev "$name" || exit 1
    ip address add "$address" dev "$name" || exit 1
    ip link set "$name" up || exit 1
done
[ "$found" -eq 1 ] || { echo "changeIp.sh: no adapter named \"$adapter\"" >&2; exit 2; }
