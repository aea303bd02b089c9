// Printers on the preloaded fakeusb's bus, written as its scenario file,
// and the device open of a URI through the shared library over that bus.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "process.h"
#include "zqmux_config.h"

namespace usbscenario {

// A text of the scenario format: quotes, backslashes and bytes outside
// printable ASCII escaped.
inline std::string text(const std::string &s)
{
	std::string out = "\"";
	for (unsigned char c : s) {
		char b[8];
		if (c == '"' || c == '\\') {
			out += '\\';
			out += (char)c;
		} else if (c < 0x20 || c >= 0x7f) {
			snprintf(b, sizeof(b), "\\x%02X", c);
			out += b;
		} else {
			out += (char)c;
		}
	}
	return out + "\"";
}

// A vendor printer at bus 1, address, with its strings and the device ID
// that its printer-class GET_DEVICE_ID request gives (two length bytes,
// then the ID).
inline std::string printer(unsigned address, const std::string &product, const std::string &serial,
			   const std::string &manufacturer, const std::string &id)
{
	char head[64];
	snprintf(head, sizeof(head), "device 1 %u 0x%04X 0x0042\n", address, ZQMUX_VENDOR_ID);
	std::string reply;
	char b[24];
	snprintf(b, sizeof(b), "0x%02zX", (id.size() + 2) >> 8);
	reply += std::string(" ") + b;
	snprintf(b, sizeof(b), "0x%02zX", (id.size() + 2) & 0xff);
	reply += std::string(" ") + b;
	for (unsigned char c : id) {
		snprintf(b, sizeof(b), "0x%02X", c);
		reply += std::string(" ") + b;
	}
	return head + ("  manufacturer " + text(manufacturer) + "\n") + "  product " +
	       text(product) + "\n" + "  serial " + text(serial) + "\n" + "  printer\n" +
	       "  control 0xA1 0 0 0 reply" + reply + "\n";
}

// Opens uri through the shared library over the bus of scenario_path:
// "RESULT bytes=N ID\n", the device ID that the opened device gives.
inline std::string open_device(const std::string &uri, const std::string &scenario_path,
			       const std::string &etc)
{
	const char *asan = getenv("ASAN_OPTIONS");
	ProcessOptions o;
	o.set_env = {std::string("LD_PRELOAD=") + FAKEUSB_PRELOAD,
		     std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0",
		     "FAKEUSB_SCENARIO=" + scenario_path, "ETC=" + etc};
	return run_process({USB_API_PROG, "open", uri}, o).out;
}

} // namespace usbscenario
