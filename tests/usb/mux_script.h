// A scripted raw link for the packet layers: the device's raw write and
// read (device_ops slots 1 and 2) replaced by a queue of byte runs the
// test builds by hand from the packet tables, and a record of what the
// host wrote.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "zqmux_internal.h"

using Bytes = std::vector<unsigned char>;

struct ScriptLink {
	struct Step {
		Bytes bytes;   // handed out over as many reads as ask for them
		int error = 0; // a negative errno-style result instead
	};
	std::deque<Step> in;
	std::deque<int> write_results; // scripted results; empty: all written
	std::vector<Bytes> writes;     // one entry per write call
	std::vector<int> write_usecs, read_usecs, fds;
	int reads = 0;
	int empty_result = -ETIMEDOUT; // a read with nothing scripted

	// Queues bytes as one run (one read may take all of it).
	void feed(const Bytes &b) { in.push_back({b, 0}); }
	// Queues bytes one read per byte.
	void feed_split(const Bytes &b)
	{
		for (unsigned char c : b)
			in.push_back({{c}, 0});
	}
	void fail(int err) { in.push_back({{}, err}); }
	Bytes written() const
	{
		Bytes all;
		for (auto &w : writes)
			all.insert(all.end(), w.begin(), w.end());
		return all;
	}
	size_t pending() const
	{
		size_t n = 0;
		for (auto &s : in)
			n += s.bytes.size();
		return n;
	}
};

extern ScriptLink script;

// Installs the script as the raw I/O of device slot 1 and resets the
// slot's channel records; channel n gets index and sockid n.
void script_reset(const char *uri = "zq:/usb/Test?serial=1");
// Frees slot 1 and its channels again.
void script_release();
zqmux_channel *script_channel(int n, const char *service = "print");

// A packet: header (sid0, sid1, whole length, credit, status) + payload.
Bytes packet(unsigned sid0, unsigned sid1, const Bytes &payload,
	     unsigned credit = 0, unsigned status = 0);
// A command or reply on socket 0: cmd, then parameter bytes.
Bytes command(unsigned cmd, const Bytes &params, unsigned credit = 1,
	      unsigned status = 0);
Bytes cat(std::initializer_list<Bytes> parts);
std::string hex(const Bytes &b);
