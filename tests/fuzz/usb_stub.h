// A one-device USB bus for the USB targets, in place of libusb: the
// device's descriptors and the replies to its string descriptor requests
// come from the input. Nothing here touches a real device.
#pragma once

#include <libusb-1.0/libusb.h>

#include <deque>
#include <map>
#include <vector>

namespace fuzz {

struct usb_stub_device {
	libusb_device_descriptor desc{};
	uint8_t interface_class = 7;
	bool present = true;
	// Replies per string index, one per request; an index with none left
	// stalls, as a device does for an index it does not have.
	struct reply {
		int error = 0; // a libusb error instead of bytes
		std::vector<uint8_t> bytes;
	};
	std::map<int, std::deque<reply>> strings;
	int requests = 0;
};

// The bus's one device; reset it for every input.
extern usb_stub_device usb_device;

} // namespace fuzz
