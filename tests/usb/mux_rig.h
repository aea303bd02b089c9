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
#include <mutex>
#include <optional>
#include <vector>

#include "fakeusb.h"
#include "fakeusb_io.h"
#include "peripheral.h"
#include "zqmux_config.h"
#include "zqmux_internal.h"

namespace muxrig {

constexpr const char *URI = "zq:/usb/Test_Printer?serial=SN1";
constexpr const char *DEVICE_ID = "MFG:ZQ;MDL:Test Printer;CMD:PCL,ZQL;";

// Interface kinds as the library numbers them.
constexpr int KIND_PRINTER = 1; // 7/1/2
constexpr int KIND_DOT4 = 2;    // 7/1/3
constexpr int KIND_EWS = 3;     // ff/1/1
constexpr int KIND_VENDOR = 6;  // ff/ff/ff
constexpr int KIND_D4 = 7;      // ff/d4/0

/*
 * Bulk OUT transfers that the device is slow to take, as a printer with a
 * full buffer NAKs them: the host controller retries the transfer until
 * the device takes it or the host cancels it. The device may take the
 * first whole packets of a transfer at once; then the transfer waits
 * until the device's ready time. A cancelled transfer keeps what the
 * device took, and the host's retry of the rest waits for the same ready
 * time; the transfer may also end there with an error instead.
 */
class slow_out {
public:
	struct rule {
		int length = 6;    // the transfer: the nth of this length from now
		int nth = 1;
		unsigned ms = 0;   // how long the device leaves it waiting
		int first = 0;     // bytes taken before the wait (whole packets)
		int error = 0;     // a libusb error ending it after the wait
	};
	void add(rule s)
	{
		std::lock_guard<std::mutex> g(mu_);
		s.nth += seen_[s.length];
		rules_.push_back(s);
	}
	// Gives the device's bytes to take to feed: the OUT transfer's whole
	// handling. 0, or the libusb error that ended the transfer.
	template <class Feed>
	int transfer(const unsigned char *data, int length, int *taken, Feed feed)
	{
		*taken = 0;
		std::unique_lock<std::mutex> g(mu_);
		if (!slow_) {
			int n = ++seen_[length];
			for (auto it = rules_.begin(); it != rules_.end(); ++it)
				if (it->length == length && it->nth == n) {
					slow_ = *it;
					rules_.erase(it);
					ready_ = std::chrono::steady_clock::now() +
						 std::chrono::milliseconds(slow_->ms);
					int first = std::min(slow_->first, length);
					g.unlock();
					feed(data, first);
					*taken = first;
					data += first;
					length -= first;
					g.lock();
					break;
				}
		}
		if (slow_) {
			auto ready = ready_;
			g.unlock();
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				ready - std::chrono::steady_clock::now());
			if (left.count() > 0) {
				int r = fakeusb::pause_in_transfer((unsigned)left.count() + 1);
				if (r != 0)
					return r; // cancelled or unplugged: the retry waits on
			}
			g.lock();
			int error = slow_->error;
			slow_.reset();
			g.unlock();
			if (error)
				return error;
		} else {
			g.unlock();
		}
		feed(data, length);
		*taken += length;
		return 0;
	}

private:
	std::mutex mu_;
	std::map<int, int> seen_; // transfers started, by length
	std::vector<rule> rules_;
	std::optional<rule> slow_; // the transfer being held back
	std::chrono::steady_clock::time_point ready_;
};

// The peripheral as the byte stream behind a pair of bulk endpoints.
class peripheral_peer : public fakeusb::stream_peer {
public:
	explicit peripheral_peer(std::shared_ptr<fakeusb::peripheral> p,
				 std::shared_ptr<slow_out> slow)
		: p_(std::move(p)), slow_(std::move(slow)) {}
	int host_wrote(const unsigned char *data, int length, int *taken) override
	{
		return slow_->transfer(data, length, taken, [this](const unsigned char *d, int n) {
			if (n > 0)
				p_->host_wrote(d, (size_t)n);
		});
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
	std::shared_ptr<slow_out> slow_;
};

struct rig {
	std::shared_ptr<fakeusb::peripheral> periph;
	std::shared_ptr<fakeusb::printer_control> pc;
	std::shared_ptr<fakeusb::bulk_sink> ews_sink;
	std::shared_ptr<fakeusb::bulk_source> ews_source;
	std::shared_ptr<fakeusb::bulk_sink> printer_sink; // kind 1 when raw
	std::shared_ptr<slow_out> slow = std::make_shared<slow_out>(); // the link's OUT side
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
	auto stream = fakeusb::stream_endpoint(std::make_shared<peripheral_peer>(r.periph, r.slow));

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

// Closes every open channel and the device, for the next case.
inline void close_all()
{
	if (dtab->device[1].index == 1) {
		for (int cd = 1; cd < CHANNEL_SLOT_COUNT; cd++)
			if (dtab->device[1].channel[cd].clientCnt)
				zqmux_channel_close(1, cd);
		zqmux_device_close(1);
	}
}

} // namespace muxrig
