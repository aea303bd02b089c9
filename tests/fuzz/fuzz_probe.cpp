// The probe line and the USB URI makers over one device whose strings
// come from the input. The models database lists a few models as
// supported, so that strings naming one of them reach the probe line.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "musb.h"
#include "usb_input.h"
#include "zqmux_config.h"

namespace {

constexpr const char *SUPPORTED_MODELS[] = {"ZQ_Fuzz_Printer", "Fuzz", "ZQ_Laser_5000",
					    "ZQ_Fuzz?x=1&serial=2+\t\xe9"};

void write_models()
{
	const std::string &dir = fuzz::scratch_dir();
	std::string conf = "[dirs]\nhome=" + dir + "/home\n";
	fuzz::write_file("etc\\zorap.conf", conf);
	setenv("ETC", (dir + "/etc").c_str(), 1);
	std::string models;
	for (const char *m : SUPPORTED_MODELS)
		models += std::string("[") + m + "]\nsupport-type=2\n\n";
	for (const char *sub : {"/home", "/home/data", "/home/data/models"})
		mkdir((dir + sub).c_str(), 0700);
	fuzz::write_file("home/data/models/models.dat", models);
}

// Each whole line is "direct ", the URI as one field (no blank in it),
// then three text fields in double quotes that nothing can end early: six
// unescaped quotes, and the line end only at the end.
void check_lines(const char *text)
{
	for (const char *line = text; *line;) {
		if (strncmp(line, "direct ", 7) != 0)
			__builtin_trap();
		const char *blank = strchr(line + 7, ' ');
		if (!blank || blank[1] != '"')
			__builtin_trap();
		int quotes = 0;
		const char *p = blank;
		for (; *p && *p != '\n'; p++) {
			if (*p == '\\' && p[1] && p[1] != '\n')
				p++;
			else if (*p == '"')
				quotes++;
		}
		if (*p != '\n' || quotes != 6)
			__builtin_trap();
		line = p + 1;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	write_models();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input in(data, size);
	fuzz::usb_device = fuzz::usb_stub_device{};
	auto &d = fuzz::usb_device.desc;
	d.idVendor = ZQMUX_VENDOR_ID;
	d.idProduct = 0x4d58;
	d.iManufacturer = in.u8();
	d.iProduct = in.u8();
	d.iSerialNumber = in.u8();
	unsigned flags = in.u8();
	d.bNumConfigurations = flags & 3;
	fuzz::usb_device.interface_class = (flags & 4) ? 0xff : 7;
	int probe_size = in.u16() % 1200;
	int uri_size = (int)(in.u8() % 302) - 2; // no room, and less, too
	std::string serial = in.until(0);
	// String replies: an index, then its reply; each index may be asked
	// several times (the probe, then each maker).
	while (in.left()) {
		int index = in.u8();
		fuzz::usb_device.strings[index].push_back(fuzz::usb_reply(in));
	}
	auto saved = fuzz::usb_device.strings;

	fuzz::out_buffer probe(probe_size);
	int count = 0;
	int total = musb_probe(probe.get(), probe_size, &count);
	if (total < 0 || (probe_size > 0 && total > 0 &&
			  strnlen(probe.get(), probe_size) != (size_t)std::min(total, probe_size - 1)))
		__builtin_trap();
	if (total > 0 && total < probe_size)
		check_lines(probe.get());

	// A maker given no room neither writes nor reads the buffer: its one
	// byte stays as it was, unterminated.
	fuzz::out_buffer uri(uri_size > 0 ? uri_size : 0);
	auto check_uri = [&](int r) {
		if (uri_size <= 0 ? uri.get()[0] != 'u'
				  : r == ZQMUX_OK && strnlen(uri.get(), uri_size) >= (size_t)uri_size)
			__builtin_trap();
	};
	int bytes = 0;
	fuzz::usb_device.strings = saved;
	uri.get()[0] = 'u';
	check_uri(zqmux_make_usb_uri("1", "2", uri.get(), uri_size, &bytes));

	fuzz::usb_device.strings = saved;
	uri.get()[0] = 'u';
	fuzz::c_text sn(serial);
	check_uri(zqmux_make_usb_serial_uri(sn.get(), uri.get(), uri_size, &bytes));
	return 0;
}
