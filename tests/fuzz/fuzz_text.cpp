// The device-ID and URI text helpers: every filler over one text from the
// input, into an output buffer of an input-chosen size.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "zqmux_internal.h"

namespace {

using filler = int (*)(const char *, char *, int);

constexpr filler fillers[] = {
	clean_model, clean_serial, model_from_uri, serial_from_uri,
	model_from_device_id, raw_model_from_device_id, encode_uri_serial, encode_uri_model,
};

// A serial written into a URI with its escapes comes back out as it was.
void check_serial_round_trip(const char *serial)
{
	size_t n = strlen(serial);
	fuzz::out_buffer encoded(3 * n + 1);
	encode_uri_serial(serial, encoded.get(), (int)encoded.size());
	std::string uri = std::string("zq:/usb/Fuzz_Printer?serial=") + encoded.get();
	fuzz::c_text u(uri);
	fuzz::out_buffer back(n + 1);
	serial_from_uri(u.get(), back.get(), (int)back.size());
	if (strcmp(back.get(), serial) != 0)
		__builtin_trap();
}

// A model written into a URI with its escapes comes back out as it was,
// and nothing in it stands for a parameter.
void check_model_round_trip(const char *model)
{
	size_t n = strlen(model);
	fuzz::out_buffer encoded(3 * n + 1);
	encode_uri_model(model, encoded.get(), (int)encoded.size());
	std::string path = std::string("zq:/net/") + encoded.get();
	fuzz::c_text u(path + "?ip=10.0.0.5");
	fuzz::out_buffer back(n + 1);
	model_from_uri(u.get(), back.get(), (int)back.size());
	if (strcmp(back.get(), model) != 0)
		__builtin_trap();
	char address[32];
	address_from_uri(u.get(), address, sizeof(address));
	fuzz::c_text usb(std::string("zq:/usb/") + encoded.get() + "?serial=SN1");
	char serial[8];
	serial_from_uri(usb.get(), serial, sizeof(serial));
	if (strcmp(address, "10.0.0.5") != 0 || strcmp(serial, "SN1") != 0)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	int out_size = in.u8() % 64 + 1; // fillers need room for the NUL
	std::vector<uint8_t> rest = in.rest();
	fuzz::c_text text(rest.data(), rest.size());

	for (filler f : fillers) {
		fuzz::out_buffer out(out_size);
		int n = f(text.get(), out.get(), out_size);
		if (n < 0 || n >= out_size || (size_t)n != strlen(out.get()))
			__builtin_trap();
	}
	// address_from_uri would look up a "zc=" host over mDNS: only the
	// texts it answers from the URI alone.
	if (strcasestr(text.get(), "device=") || strcasestr(text.get(), "ip=") ||
	    !strcasestr(text.get(), "zc=")) {
		fuzz::out_buffer out(out_size);
		int n = address_from_uri(text.get(), out.get(), out_size);
		if (n < 0 || n >= out_size || (size_t)n != strlen(out.get()))
			__builtin_trap();
	}
	(void)is_vendor_device(text.get());
	check_serial_round_trip(text.get());
	check_model_round_trip(text.get());

	zqmux_device device{};
	device.io_mode = text.get()[0] ? (unsigned char)text.get()[0] % 9 - 1 : 2;
	int index;
	if (channel_index_for_service(&device, text.get(), &index) == ZQMUX_OK &&
	    (index <= 0 || index >= CHANNEL_SLOT_COUNT))
		__builtin_trap();
	return 0;
}
