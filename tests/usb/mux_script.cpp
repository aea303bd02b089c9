/*
 * Plays the device's side of the raw link: script_reset installs two callbacks in slot 1 that take
 * their results from the global script and log the calls there. A test resets the slot first and
 * then sets up channels, because the reset zeroes every channel record. It then queues input and
 * compares the logged writes with packets built by the helpers below. Nothing here takes a lock.
 */
#include "mux_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

ScriptLink script;

namespace {

int script_write(int fd, const void *buf, int size, int usec)
{
	auto *p = static_cast<const unsigned char *>(buf);
	// The whole buffer is logged even when the scripted result is an error or a short count, so
	// writes holds what was attempted.
	script.writes.emplace_back(p, p + size);
	script.write_usecs.push_back(usec);
	script.fds.push_back(fd);
	if (script.write_results.empty())
		return size;
	int r = script.write_results.front();
	script.write_results.pop_front();
	return r;
}

int script_read(int fd, void *buf, int size, int usec)
{
	script.reads++;
	script.read_usecs.push_back(usec);
	script.fds.push_back(fd);
	// An empty run would otherwise end a read with 0 bytes; a step that carries an error stays
	// queued.
	while (!script.in.empty() && script.in.front().error == 0 &&
	       script.in.front().bytes.empty())
		script.in.pop_front();
	if (script.in.empty())
		return script.empty_result;
	auto &step = script.in.front();
	if (step.error) {
		int e = step.error;
		script.in.pop_front();
		return e;
	}
	// A read never joins two runs: with 3 and 5 bytes queued, a read of 6 returns 3 and the next
	// returns 5.
	int n = std::min<int>(size, (int)step.bytes.size());
	memcpy(buf, step.bytes.data(), n);
	step.bytes.erase(step.bytes.begin(), step.bytes.begin() + n);
	if (step.bytes.empty())
		script.in.pop_front();
	return n;
}

// The slot is left free after the tests, so the exit routine of the
// library finds nothing to close.
struct FreeSlotAtEnd : ::testing::Environment {
	void TearDown() override { script_release(); }
};
[[maybe_unused]] auto *free_slot_env =
	::testing::AddGlobalTestEnvironment(new FreeSlotAtEnd);

} // namespace

void script_release()
{
	zqmux_device &d = dtab->device[1];
	for (auto &c : d.channel)
		c.clientCnt = 0;
	d.index = 0;
}

void script_reset(const char *uri)
{
	script = ScriptLink{};
	zqmux_device &d = dtab->device[1];
	for (auto &c : d.channel)
		memset(static_cast<void *>(&c), 0, sizeof(c));
	d.index = 1;
	d.channelCnt = 0;
	d.link_up = 0;
	d.link_kind = 2;
	d.sender.broken = 0; // a fresh link: nothing held
	d.sender.pieces = 0;
	snprintf(d.uri, sizeof(d.uri), "%s", uri);
	d.ops = device_ops{};
	d.ops.write = script_write;
	d.ops.read = script_read;
}

zqmux_channel *script_channel(int n, const char *service)
{
	zqmux_channel *c = &dtab->device[1].channel[n];
	c->index = n;
	c->sockid = (uint8_t)n;
	c->clientCnt = 1;
	c->device_index = 1;
	snprintf(c->service_name, sizeof(c->service_name), "%s", service);
	return c;
}

Bytes packet(unsigned sid0, unsigned sid1, const Bytes &payload,
	     unsigned credit, unsigned status)
{
	// The length includes the 6 header bytes and goes high byte first: a 300-byte payload gives
	// 306, stored as 01 32.
	unsigned len = payload.size() + 6;
	Bytes b = {(unsigned char)sid0, (unsigned char)sid1,
		   (unsigned char)(len >> 8), (unsigned char)len,
		   (unsigned char)credit, (unsigned char)status};
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

Bytes command(unsigned cmd, const Bytes &params, unsigned credit,
	      unsigned status)
{
	Bytes p = {(unsigned char)cmd};
	p.insert(p.end(), params.begin(), params.end());
	return packet(0, 0, p, credit, status);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

std::string hex(const Bytes &b)
{
	std::string s;
	// Room for two digits, a space and the terminating null.
	char t[4];
	for (unsigned char c : b) {
		snprintf(t, sizeof(t), "%02x ", c);
		s += t;
	}
	if (!s.empty())
		s.pop_back();
	return s;
}
