// A scripted raw link for the packet-layer targets: the device's raw read
// hands out byte runs the input queued (a run over as many reads as ask
// for it), or the failure the input named; the raw write takes all bytes
// unless the input scripted a failure or a short write. The input is a
// program: queue bytes, script a failure, pick a channel, call the layer.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>

#include "dot4.h"
#include "fuzz_support.h"

namespace fuzz {

struct scripted_link {
	struct run {
		std::vector<uint8_t> bytes;
		int error = 0;
	};
	std::deque<run> in;
	std::deque<int> write_results;
};

inline scripted_link link;

inline int link_write(int, const void *buf, int size, int)
{
	read_through(buf, (size_t)size);
	if (link.write_results.empty())
		return size;
	int r = link.write_results.front();
	link.write_results.pop_front();
	return r < 0 ? r : std::min(r, size);
}

inline int link_read(int, void *buf, int size, int)
{
	while (!link.in.empty() && link.in.front().error == 0 && link.in.front().bytes.empty())
		link.in.pop_front();
	if (link.in.empty())
		return -ETIMEDOUT;
	auto &r = link.in.front();
	if (r.error) {
		int e = r.error;
		link.in.pop_front();
		return e;
	}
	int n = std::min<int>(size, (int)r.bytes.size());
	memcpy(buf, r.bytes.data(), n);
	r.bytes.erase(r.bytes.begin(), r.bytes.begin() + n);
	return n;
}

inline unsigned no_sleep(unsigned) { return 0; }

inline zqmux_channel *pick_channel(input &in)
{
	int n = in.u8() % (CHANNEL_SLOT_COUNT - 1) + 1;
	zqmux_channel *c = &dtab->device[1].channel[n];
	c->index = n;
	c->sockid = in.u8();
	c->clientCnt = 1;
	c->device_index = 1;
	snprintf(c->service_name, sizeof(c->service_name), "%s",
		 (n & 1) ? "print" : "zq-scan");
	return c;
}

/*
 * Runs the program in data: op bytes 0..3 drive the link and the channel
 * choice, every other op byte is passed to layer_call(op, channel, in)
 * with the link's interface kind as fd.
 */
template <class LayerCall>
int run_packet_program(const uint8_t *data, size_t size, LayerCall layer_call)
{
	packet_sleep = no_sleep;
	link = scripted_link{};
	zqmux_device &d = dtab->device[1];
	memset(static_cast<void *>(d.channel), 0, sizeof(d.channel));
	d.index = 1;
	d.channelCnt = 0;
	d.link_up = 1;
	d.link_kind = 2;
	snprintf(d.uri, sizeof(d.uri), "%s", "zq:/usb/Fuzz_Printer?serial=1");
	d.ops = device_ops{};
	d.ops.write = link_write;
	d.ops.read = link_read;

	input in(data, size);
	zqmux_channel *channel = nullptr;
	while (in.left()) {
		unsigned op = in.u8() % 16;
		switch (op) {
		case 0: // one run, read by as many reads as ask for it
			link.in.push_back({in.counted(true), 0});
			break;
		case 1: // one read per byte
			for (uint8_t b : in.counted())
				link.in.push_back({{b}, 0});
			break;
		case 2:
			link.in.push_back({{}, (in.u8() & 1) ? -EIO : -ETIMEDOUT});
			break;
		case 3: {
			unsigned w = in.u8();
			link.write_results.push_back(w < 0x80 ? (int)w : (w & 1) ? -EIO : -ETIMEDOUT);
			break;
		}
		case 4:
			channel = pick_channel(in);
			break;
		default:
			if (!channel)
				channel = pick_channel(in);
			layer_call(op, channel, in);
			break;
		}
	}

	d.index = 0;
	for (auto &c : d.channel)
		c.clientCnt = 0;
	return 0;
}

// A data buffer of exactly the size the input names.
inline std::vector<uint8_t> payload(input &in)
{
	size_t n = in.u16() % (PACKET_MAX_BYTES + 64);
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)i;
	return v;
}

// Reads into a buffer of exactly the size the input names.
template <class Reverse>
void reverse_into_exact(input &in, zqmux_channel *channel, Reverse reverse)
{
	size_t n = in.u16() % (PACKET_MAX_BYTES + 64);
	out_buffer buf(n);
	int usec = (in.u8() & 1) ? LONG_IO_TIMEOUT_USEC : 1000;
	int got = reverse(channel, 2, buf.get(), (int)n, usec);
	if (got < 0 || (size_t)got > n)
		__builtin_trap();
}

} // namespace fuzz
