// Drives the simulated peripheral the way a host would: byte sequences
// written by hand from the packet tables, replies read back and compared
// as hex text so a mismatch shows where it is.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peripheral.h"

namespace fakeusb::testing {

using bytes = std::vector<uint8_t>;

// The blank goes in front of every byte but the first, so {0x00, 0x0b} becomes "00 0b" with
// nothing trailing. An empty vector gives "", which is how the tests state that no answer is
// expected.
inline std::string hex(const bytes &b)
{
	std::string s;
	// Room for a blank, two digits and the terminating null. A uint8_t never needs more than two
	// hex digits.
	char t[4];
	for (size_t i = 0; i < b.size(); i++) {
		snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
		s += t;
	}
	return s;
}

// Joins the parts in the order given. An empty part adds nothing, so optional names and payloads
// need no special case.
inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes v;
	for (auto &p : parts)
		v.insert(v.end(), p.begin(), p.end());
	return v;
}

inline bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

/* Writes b, split into pieces of `split` bytes when split > 0. */
inline void write(peripheral &p, const bytes &b, size_t split = 0)
{
	// With split 0 the whole of b goes over in one call, and that call is made even when b is
	// empty.
	if (!split) {
		p.host_wrote(b.data(), b.size());
		return;
	}
	// The last piece is whatever remains: 8 bytes with a split of 5 go as 5 and 3.
	for (size_t i = 0; i < b.size(); i += split)
		p.host_wrote(b.data() + i, std::min(split, b.size() - i));
}

/* Everything readable now. */
inline bytes drain(peripheral &p)
{
	// Reads until host_reads returns 0, so answers longer than the buffer are gathered over
	// several calls. Anything that earlier writes left unread is returned as well, so a test that
	// wants one answer alone must have drained before.
	bytes out;
	uint8_t buf[4096];
	while (size_t n = p.host_reads(buf, sizeof buf))
		out.insert(out.end(), buf, buf + n);
	return out;
}

/* Writes a host packet and returns what the peripheral answered. */
inline bytes roundtrip(peripheral &p, const bytes &b)
{
	write(p, b);
	return drain(p);
}

// Ends each error with a newline, so "" means none were recorded, and one comparison covers the
// number, order and wording of the errors.
inline std::string errors_of(const peripheral &p)
{
	std::string s;
	for (auto &e : p.record().errors)
		s += e + "\n";
	return s;
}

// Host packets of the 1284.4 tables: header 00 00 len len 01 00.
namespace dot4 {
inline const bytes init{0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x20};
inline const bytes init_reply{0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x80, 0x00, 0x20};
inline const bytes exit{0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x08};
inline const bytes exit_reply{0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x88, 0x00};
// The length counts the six header bytes, the command byte and the name: "print" gives 7 + 5 =
// 0x0c. One length byte is filled in, so a name may have at most 248 characters.
inline bytes get_socket(const std::string &name)
{
	return cat({{0x00, 0x00, 0x00, uint8_t(7 + name.size()), 0x01, 0x00, 0x09}, text(name)});
}
inline bytes get_socket_reply(uint8_t result, uint8_t sock, const std::string &name)
{
	return cat({{0x00, 0x00, 0x00, uint8_t(9 + name.size()), 0x01, 0x00, 0x89, result, sock},
		    text(name)});
}
// Asks for 0x4000 (16384) bytes per packet in both directions. The sizes in the reply are
// therefore the service's own or 16384, whichever is smaller, unless the service forces its own.
inline bytes open(uint8_t s)
{
	return {0x00, 0x00, 0x00, 0x0f, 0x01, 0x00, 0x01, s, s, 0x40, 0x00, 0x40, 0x00, 0xff, 0xff};
}
// 16-bit values go high byte first, so 0x4000 becomes 40 00. The result byte is fixed at 0, and
// tests that expect a refusal spell that reply out themselves.
inline bytes open_reply(uint8_t s, uint16_t h2p, uint16_t p2h, uint16_t credit)
{
	return {0x00, 0x00, 0x00, 0x12, 0x01, 0x00, 0x81, 0x00, s, s,
		uint8_t(h2p >> 8), uint8_t(h2p), uint8_t(p2h >> 8), uint8_t(p2h),
		0xff, 0xff, uint8_t(credit >> 8), uint8_t(credit)};
}
inline bytes close(uint8_t s) { return {0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x02, s, s}; }
inline bytes close_reply(uint8_t s, uint8_t result = 0)
{
	return {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x82, result, s, s};
}
// The peripheral's own Credit command has this same layout, so tests see these bytes in both
// directions.
inline bytes credit(uint8_t s, uint16_t c)
{
	return {0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x03, s, s, uint8_t(c >> 8), uint8_t(c)};
}
inline bytes credit_reply(uint8_t s) { return {0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x83, 0x00, s, s}; }
inline bytes credit_request(uint8_t s)
{
	return {0x00, 0x00, 0x00, 0x0b, 0x01, 0x00, 0x04, s, s, 0xff, 0xff};
}
// Names both sockets, which makes it 12 bytes long where the MLC form has 10.
inline bytes credit_request_reply(uint8_t s, uint16_t g)
{
	return {0x00, 0x00, 0x00, 0x0c, 0x01, 0x00, 0x84, 0x00, s, s, uint8_t(g >> 8), uint8_t(g)};
}
} // namespace dot4

// Host packets of the MLC tables: header 00 00 len len 00 00.
namespace mlc {
inline const bytes init{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03};
inline const bytes init_reply{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x00, 0x03};
inline const bytes exit{0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x08};
inline const bytes exit_reply{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x88, 0x00};
inline bytes config_socket(uint8_t s)
{
	return {0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x07, s, 0x40, 0x00, 0x40, 0x00, 0x00};
}
// Unlike the request, the reply names no socket. A refusal is written as sizes 0, 0 with result 1.
inline bytes config_socket_reply(uint16_t h2p, uint16_t p2h, uint8_t result = 0)
{
	return {0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x87, result,
		uint8_t(h2p >> 8), uint8_t(h2p), uint8_t(p2h >> 8), uint8_t(p2h), 0x00};
}
// The last two bytes are credit for the peripheral. They are 0 here, so a source stays silent
// until a later Credit command.
inline bytes open(uint8_t s) { return {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x01, s, s, 0x00, 0x00}; }
inline bytes open_reply(uint16_t credit, uint8_t result = 0)
{
	return {0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x81, result, uint8_t(credit >> 8), uint8_t(credit)};
}
inline bytes close(uint8_t s) { return {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x02, s, s}; }
inline const bytes close_reply{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x82, 0x00};
inline bytes credit(uint8_t s, uint16_t c)
{
	return {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x03, s, s, uint8_t(c >> 8), uint8_t(c)};
}
inline const bytes credit_reply{0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x83, 0x00};
inline bytes credit_request(uint8_t s, uint16_t count)
{
	return {0x00, 0x00, 0x00, 0x0b, 0x00, 0x00, 0x04, s, s, uint8_t(count >> 8), uint8_t(count)};
}
inline bytes credit_request_reply(uint16_t g)
{
	return {0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x84, 0x00, uint8_t(g >> 8), uint8_t(g)};
}
} // namespace mlc

/* A host data packet: both sockets s, credit 0. */
inline bytes data(uint8_t s, const bytes &payload)
{
	// The length covers the six header bytes as well: 3 bytes of payload give 9. Both length bytes
	// are filled in, so a test can also build packets above the granted size.
	size_t len = 6 + payload.size();
	return cat({{s, s, uint8_t(len >> 8), uint8_t(len), 0x00, 0x00}, payload});
}

} // namespace fakeusb::testing
