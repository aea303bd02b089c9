// The USB string descriptor reader: up to five replies from the input
// (zero-length ones are asked again), decoded into a buffer of an
// input-chosen size.
#include "musb.h"
#include "usb_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	int index = in.u8();
	int buf_size = in.u8() % 200 + 1;
	fuzz::usb_device = fuzz::usb_stub_device{};
	auto &replies = fuzz::usb_device.strings[index];
	for (int i = 0; i < 6 && in.left(); i++)
		replies.push_back(fuzz::usb_reply(in));

	fuzz::out_buffer buf(buf_size);
	int n = get_string_descriptor(reinterpret_cast<libusb_device_handle *>(&buf), index,
				      buf.get(), buf_size);
	if (n >= buf_size || fuzz::usb_device.requests > 5)
		__builtin_trap();
	return 0;
}
