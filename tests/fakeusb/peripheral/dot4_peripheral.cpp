/*
 * The peripheral's side of the IEEE 1284.4 commands on socket 0: Init,
 * GetSocket, OpenChannel, CloseChannel, Credit, CreditRequest and Exit,
 * each answered with its reply layout. Replies carry credit 1 in their
 * header, like the host's own commands.
 */
#include <algorithm>

#include "peripheral_internal.h"

namespace fakeusb {

namespace {

using state = peripheral::state;

// Init carries this byte at offset 7 and the reply repeats it. A different byte from the host is
// recorded as an error, but the link still comes up.
constexpr uint8_t DOT4_REVISION = 0x20;

/* Checks the length a command must have; too short cannot be read. */
bool sized(state &s, const uint8_t *p, size_t len, size_t want)
{
	if (len == want)
		return true;
	// Every wrong length is recorded, but only a short command is refused. A 16-byte OpenChannel
	// is still handled, because the 15 bytes its handler reads are there; with 14 the handler
	// would read past the end.
	s.error("1284.4 command 0x%02x of %zu bytes, not %zu", p[6], len, want);
	if (len > want)
		return true;
	s.reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
	return false;
}

/* The two socket bytes of a channel command; a peripheral channel is named
 * by its socket id on both ends. */
service_state *channel_of(state &s, const uint8_t *p)
{
	if (p[7] != p[8])
		s.error("1284.4 command 0x%02x names sockets %u and %u", p[6], p[7], p[8]);
	// Byte 8 decides which service is meant. When the two bytes differ, the error is recorded and
	// the command goes on with byte 8.
	service_state *svc = s.service(p[8]);
	if (!svc)
		s.error("1284.4 command 0x%02x for socket %u, no such service", p[6], p[8]);
	return svc;
}

bool is_open(state &s, uint8_t socket)
{
	channel_record *ch = s.channel(socket);
	return ch && ch->open;
}

void dot4_init(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 8))
		return;
	if (p[7] != DOT4_REVISION)
		s.error("1284.4 Init revision 0x%02x", p[7]);
	// The reset comes before the reply: reply() first pumps held channels, and with all of them
	// closed no data of the old link gets ahead of the Init reply.
	s.link_reset();
	s.rec.link_up = true;
	s.rec.inits++;
	s.reply(CMD_INIT, {CMD_INIT | REPLY_BIT, RESULT_OK, DOT4_REVISION});
}

void dot4_get_socket(state &s, const uint8_t *p, size_t len)
{
	// The name runs from byte 7 to the end of the packet, so the length varies and sized() is not
	// used. packet() passes on no command under 7 bytes; at exactly 7 the name is empty.
	std::string name(reinterpret_cast<const char *>(p + 7), len - 7);
	service_state *svc = s.service_named(name);
	if (!svc)
		s.error("GetSocket for unknown service \"%s\"", name.c_str());
	std::vector<uint8_t> body{CMD_GET_SOCKET | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED,
				  svc ? svc->cfg.socket : uint8_t(0)};
	body.insert(body.end(), name.begin(), name.end());
	s.reply(CMD_GET_SOCKET, std::move(body));
}

void dot4_open_channel(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 15))
		return;
	uint8_t ps = p[7], ss = p[8];
	uint16_t asked_h2p = be16(p + 9), asked_p2h = be16(p + 11), max_credit = be16(p + 13);
	service_state *svc = channel_of(s, p);
	// A second open is refused by dropping svc, so the refusal path below serves it too and the
	// open channel keeps its sizes and credit.
	if (svc && is_open(s, ss)) {
		s.error("OpenChannel for socket %u, already open", ss);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_OPEN_CHANNEL | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED,
				  ps, ss};
	if (!svc) {
		// A refusal is as long as a grant, 18 bytes: 6 of header, the 4 set above, and 8 zeros for
		// two sizes and two credits.
		body.resize(18 - HEADER_BYTES, 0);
		s.reply(CMD_OPEN_CHANNEL, std::move(body));
		return;
	}
	uint16_t h2p = granted_size(svc->cfg, svc->cfg.max_h2p, asked_h2p);
	uint16_t p2h = granted_size(svc->cfg, svc->cfg.max_p2h, asked_p2h);
	// Opening sets may_send to 0, so the pump inside reply() cannot send data on this channel
	// ahead of the reply.
	s.open_channel(*svc, h2p, p2h);
	put_be16(body, h2p);
	put_be16(body, p2h);
	put_be16(body, max_credit);
	put_be16(body, svc->cfg.credit.initial);
	s.reply(CMD_OPEN_CHANNEL, std::move(body));
}

void dot4_close_channel(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 9))
		return;
	bool ok = channel_of(s, p) && is_open(s, p[8]);
	if (!ok)
		s.error("CloseChannel for socket %u, which is not open", p[8]);
	// Closed before the reply, so that the pump in reply() sends no more data of this channel.
	s.close_channel(p[8]);
	s.reply(CMD_CLOSE_CHANNEL,
		{CMD_CLOSE_CHANNEL | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED, p[7], p[8]});
}

void dot4_credit(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 11))
		return;
	bool ok = channel_of(s, p) && is_open(s, p[8]);
	if (!ok)
		s.error("Credit for socket %u, which is not open", p[8]);
	// The reply goes first: the host counts the credit only once it has it.
	s.reply(CMD_CREDIT, {CMD_CREDIT | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED, p[7], p[8]});
	if (ok) {
		s.host_gave_credit(p[8], be16(p + 9));
		s.pump(false);
	}
}

void dot4_credit_request(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 11))
		return;
	service_state *svc = channel_of(s, p);
	bool ok = svc && is_open(s, p[8]);
	if (!ok)
		s.error("CreditRequest for socket %u, which is not open", p[8]);
	uint16_t g = ok ? s.grant_on_request(*svc, be16(p + 9)) : 0;
	std::vector<uint8_t> body{CMD_CREDIT_REQUEST | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED,
				  p[7], p[8]};
	put_be16(body, g);
	s.reply(CMD_CREDIT_REQUEST, std::move(body));
}

void dot4_exit(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 7))
		return;
	// Here the reply precedes the reset, unlike in Init: held channels are still open while
	// reply() pumps, so their data can go out ahead of the Exit reply.
	s.reply(CMD_EXIT, {CMD_EXIT | REPLY_BIT, RESULT_OK});
	s.link_reset();
	s.rec.link_up = false;
	s.rec.exits++;
}

void dot4_command(state &s, const uint8_t *p, size_t len)
{
	switch (p[6]) {
	case CMD_INIT: return dot4_init(s, p, len);
	case CMD_GET_SOCKET: return dot4_get_socket(s, p, len);
	case CMD_OPEN_CHANNEL: return dot4_open_channel(s, p, len);
	case CMD_CLOSE_CHANNEL: return dot4_close_channel(s, p, len);
	case CMD_CREDIT: return dot4_credit(s, p, len);
	case CMD_CREDIT_REQUEST: return dot4_credit_request(s, p, len);
	case CMD_EXIT: return dot4_exit(s, p, len);
	default:
		s.error("unknown 1284.4 command 0x%02x", p[6]);
		s.reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
	}
}

} // namespace

// The lengths are those host_reply() expects of the host's answers: 6 header bytes, command and
// result make 8, the two socket bytes make 10, and the 16-bit credit of CreditRequest makes 12.
const protocol_ops dot4_protocol = {
	.command_credit = 1,
	.own_credit = 1,
	.credit_reply_len = 10,
	.credit_request_reply_len = 12,
	.command = dot4_command,
};

} // namespace fakeusb
