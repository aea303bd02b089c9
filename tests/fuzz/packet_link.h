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
#include "mlc.h"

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

// Every channel's waiting bytes lie inside its read buffer.
inline void check_read_buffers()
{
	for (const zqmux_channel &ch : dtab->device[1].channel)
		if (ch.read_index < 0 || ch.read_count < 0 ||
		    ch.read_index + ch.read_count > CHANNEL_BUFFER_SIZE)
			__builtin_trap();
}

// One packet layer's host calls, in the order the op bytes name them.
struct packet_layer {
	int (*init)(zqmux_channel *, int);
	int (*socket)(zqmux_channel *, int); // GetSocket or ConfigSocket
	int (*open)(zqmux_channel *, int);
	int (*close)(zqmux_channel *, int);
	int (*credit)(zqmux_channel *, int, uint16_t);
	int (*credit_request)(zqmux_channel *, int, uint16_t);
	int (*exit)(zqmux_channel *, int);
	int (*forward)(zqmux_channel *, int, const void *, int, int);
	int (*reverse)(zqmux_channel *, int, void *, int, int);
	int (*reverse_cmd)(zqmux_channel *, int);
};

/*
 * Runs the program in data: op bytes 0..3 drive the link, 4 picks the
 * channel, 5..14 call the layer's functions in the order of
 * packet_layer, 15 drains the channel's read buffer. The link's
 * interface kind (2) is the fd.
 */
inline int run_packet_program(const uint8_t *data, size_t size, const packet_layer &layer)
{
	const int fd = 2;
	packet_sleep = no_sleep;
	link = scripted_link{};
	device_ops ops{};
	ops.write = link_write;
	ops.read = link_read;
	take_device_slot(ops);

	input in(data, size);
	zqmux_channel *c = nullptr;
	while (in.left()) {
		unsigned op = in.u8() % 16;
		if (op == 4 || (op > 4 && !c))
			c = pick_channel(in);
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
		case 4: break;
		case 5: layer.init(c, fd); break;
		case 6: layer.socket(c, fd); break;
		case 7: layer.open(c, fd); break;
		case 8: layer.close(c, fd); break;
		case 9: layer.credit(c, fd, in.u16()); break;
		case 10: layer.credit_request(c, fd, in.u16()); break;
		case 11: layer.exit(c, fd); break;
		case 12: {
			// Data of exactly the size the input names.
			std::vector<uint8_t> p(in.u16() % (PACKET_MAX_BYTES + 64));
			for (size_t i = 0; i < p.size(); i++)
				p[i] = (uint8_t)i;
			layer.forward(c, fd, p.data(), (int)p.size(), 1000);
			break;
		}
		case 13: {
			// Into a buffer of exactly the size the input names.
			out_buffer buf(in.u16() % (PACKET_MAX_BYTES + 64));
			int usec = (in.u8() & 1) ? LONG_IO_TIMEOUT_USEC : 1000;
			int got = layer.reverse(c, fd, buf.get(), (int)buf.size(), usec);
			if (got < -1 || (got > 0 && (size_t)got > buf.size()))
				__builtin_trap();
			break;
		}
		case 14: layer.reverse_cmd(c, fd); break;
		default: {
			out_buffer out(in.u16() % (PACKET_MAX_BYTES + 64));
			drain_read_buffer(c, out.get(), (int)out.size());
			break;
		}
		}
		check_read_buffers();
	}

	free_device_slot();
	return 0;
}

} // namespace fuzz
