// A transport of the tests' own for the channel road of PML: linked in
// place of the USB and network transports, it keeps what the PML functions
// write and answers their reads with scripted replies, like a device that
// speaks PML on a channel.
#pragma once

#include <string>
#include <vector>

#include "zqmux_internal.h"

struct PmlPeer {
	std::vector<std::vector<unsigned char>> written; // one entry per channel write
	std::vector<unsigned char> reply;                // handed to the next read
	int write_result = ZQMUX_OK;
	int read_result = ZQMUX_OK;
	int write_sectime = -1, read_sectime = -1, read_size = -1;
	int reads = 0;

	void reset() { *this = PmlPeer{}; }
};

// Never destroyed: the exit routine may still call the transport.
extern PmlPeer &peer;

// Frees slot 1 and its channels between tests.
void reset_pml_device_table();
