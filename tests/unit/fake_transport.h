// A transport of the tests' own, linked in place of the network and USB
// transports so the spine can be tested alone. It records its calls.
#pragma once

#include <string>
#include <vector>

#include "zqmux_internal.h"

struct FakeTransport {
	std::vector<std::string> calls; // "usb:open", "net:channel_close:4", ...
	int open_result = ZQMUX_OK;
	int close_result = ZQMUX_OK;
	int forward_result = ZQMUX_OK;  // result of the forwarded operations
	std::string mdns_answer;        // empty: the lookup fails
	std::vector<std::string> mdns_hosts;
	int probe_calls = 0;

	void reset() { *this = FakeTransport{}; }
	int count(const std::string &call) const
	{
		int n = 0;
		for (auto &c : calls)
			n += c == call;
		return n;
	}
};

// Never destroyed: the exit routine may still call the transport.
extern FakeTransport &fake;

// Frees slot 1 and its channels between tests (mutexes left alone).
void reset_device_table();
