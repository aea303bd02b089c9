// Reads string descriptor replies for the USB targets from the input.
#pragma once

#include "fuzz_support.h"
#include "usb_stub.h"

namespace fuzz {

// One request's reply: a libusb error, or a run of up to 255 bytes (more
// is sometimes chosen, to be refused as an overflow).
inline usb_stub_device::reply usb_reply(input &in)
{
	usb_stub_device::reply r;
	unsigned kind = in.u8();
	if (kind >= 0xf8)
		r.error = (kind & 1) ? LIBUSB_ERROR_PIPE : LIBUSB_ERROR_NO_DEVICE;
	else if (kind >= 0xf0)
		r.bytes = in.bytes(256 + (kind & 7));
	else
		r.bytes = in.bytes(kind);
	return r;
}

} // namespace fuzz
