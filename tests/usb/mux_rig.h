// A simulated USB device for the multiplexed channels: fakeusb's bus with
// the simulated peripheral behind the bulk endpoints of every interface
// that can carry a link, a raw "zq-ews" interface with a sink and a
// source, and the printer-class control requests. Used by the end-to-end
// tests and the benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "fakeusb.h"
#include "fakeusb_io.h"
#include "peripheral.h"
#include "zqmux_config.h"

namespace muxrig {

constexpr const char *URI = "zq:/usb/Test_Printer?serial=SN1";
constexpr const char *DEVICE_ID = "MFG:ZQ;MDL:Test Printer;CMD:PCL,ZQL;";

// Interface kinds as the library numbers them.
constexpr int KIND_PRINTER = 1; // 7/1/2
constexpr int KIND_DOT4 = 2;    // 7/1/3
constexpr int KIND_EWS = 3;     // ff/1/1
constexpr int KIND_VENDOR = 6;  // ff/ff/ff
constexpr int KIND_D4 = 7;      // ff/d4/0

// The peripheral as the byte stream behind a pair of bulk endpoints.
class peripheral_peer : public fakeusb::stream_peer {
public:
	explicit peripheral_peer(std::shared_ptr<fakeusb::peripheral> p) : p_(std::move(p)) {}
	int host_wrote(const unsigned char *data, int length, int *taken) override
	{
		p_->host_wrote(data, (size_t)length);
		*taken = length;
		return 0;
	}
	// Waits in slices: an unplug or a cancel ends the wait at once, as a
	// real device that goes ends the transfer waiting on it.
	int next_transfer(fakeusb::device_transfer *out, unsigned timeout_ms) override
	{
		using namespace std::chrono;
		auto deadline = steady_clock::now() +
				(timeout_ms ? milliseconds(timeout_ms) : milliseconds(hours(1)));
		for (;;) {
			if (int r = fakeusb::pause_in_transfer(0))
				return r;
			auto now = steady_clock::now();
			if (now >= deadline)
				return LIBUSB_ERROR_TIMEOUT;
			if (p_->wait_readable(std::min(deadline, now + SLICE)) &&
			    p_->host_transfer(&out->bytes, &out->zlp))
				return 0;
		}
	}

private:
	static constexpr auto SLICE = std::chrono::milliseconds(5);
	std::shared_ptr<fakeusb::peripheral> p_;
};

struct rig {
	std::shared_ptr<fakeusb::peripheral> periph;
	std::shared_ptr<fakeusb::printer_control> pc;
	std::shared_ptr<fakeusb::bulk_sink> ews_sink;
	std::shared_ptr<fakeusb::bulk_source> ews_source;
	std::shared_ptr<fakeusb::bulk_sink> printer_sink; // kind 1 when raw
	std::map<int, int> iface_of_kind;                 // interface numbers
	int id = -1;
};

struct triple {
	uint8_t cls, sub, proto;
};

inline triple triple_of(int kind)
{
	switch (kind) {
	case KIND_PRINTER: return {0x07, 0x01, 0x02};
	case KIND_DOT4: return {0x07, 0x01, 0x03};
	case KIND_EWS: return {0xff, 0x01, 0x01};
	case KIND_VENDOR: return {0xff, 0xff, 0xff};
	case KIND_D4: return {0xff, 0xd4, 0x00};
	}
	return {0, 0, 0};
}

/*
 * Plugs in a device with interfaces of these kinds (kind 1 is always
 * there: the device open looks for it). The peripheral sits behind kinds
 * 2, 6, 7 and, unless printer_raw, kind 1; with printer_raw kind 1 has a
 * plain sink (the raw printer channel). Every bulk endpoint has packets of
 * packet bytes and, with a rate, is paced at it (fakeusb::endpoint).
 */
inline rig plug(std::vector<int> kinds, fakeusb::peripheral_config cfg = {},
		bool printer_raw = false, uint32_t rate = 0, uint16_t packet = 512)
{
	rig r;
	r.periph = std::make_shared<fakeusb::peripheral>(cfg);
	r.pc = std::make_shared<fakeusb::printer_control>();
	r.pc->device_id_reply = fakeusb::ieee1284_id(DEVICE_ID);
	r.ews_sink = std::make_shared<fakeusb::bulk_sink>();
	r.ews_source = std::make_shared<fakeusb::bulk_source>();
	r.printer_sink = std::make_shared<fakeusb::bulk_sink>(false);
	auto stream = fakeusb::stream_endpoint(std::make_shared<peripheral_peer>(r.periph));

	if (std::find(kinds.begin(), kinds.end(), KIND_PRINTER) == kinds.end())
		kinds.insert(kinds.begin(), KIND_PRINTER);

	fakeusb::device d;
	d.vendor = ZQMUX_VENDOR_ID;
	d.product = 0x4d58;
	d.with_strings("ZQ", "Test Printer", "SN1");
	fakeusb::config c;
	int n = 0;
	for (int kind : kinds) {
		triple t = triple_of(kind);
		auto out = fakeusb::make_endpoint((uint8_t)(0x01 + n), LIBUSB_TRANSFER_TYPE_BULK, packet);
		auto in = fakeusb::make_endpoint((uint8_t)(0x81 + n), LIBUSB_TRANSFER_TYPE_BULK, packet);
		out.rate = in.rate = rate;
		if (kind == KIND_EWS) {
			out.handler = r.ews_sink;
			in.handler = r.ews_source;
		} else if (kind == KIND_PRINTER && printer_raw) {
			out.handler = r.printer_sink;
		} else {
			out.handler = stream;
			in.handler = stream;
		}
		fakeusb::interface i;
		i.altsettings.push_back(fakeusb::make_altsetting(t.cls, t.sub, t.proto, {out, in}));
		c.interfaces.push_back(i);
		r.iface_of_kind[kind] = n;
		n++;
	}
	d.configs.push_back(c);

	// The link's control requests (ECP channel, bridge chip, quillon
	// set-up) go to the peripheral first; the rest to the printer hook.
	auto base = fakeusb::printer_control_hook(r.pc);
	std::weak_ptr<fakeusb::peripheral> wp = r.periph;
	d.control = [wp, base](const fakeusb::control_request &q, unsigned char *data) {
		if (auto p = wp.lock()) {
			fakeusb::control_setup s{q.request_type, q.request, q.value, q.index, q.length};
			int result = 0;
			if (p->control(s, data, &result))
				return result < 0 ? (int)LIBUSB_ERROR_PIPE : result;
		}
		return base(q, data);
	};
	r.id = fakeusb::add_device(d);
	return r;
}

} // namespace muxrig
