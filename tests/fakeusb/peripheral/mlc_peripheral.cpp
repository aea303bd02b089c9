/*
 * The peripheral's side of the MLC commands on socket 0: Init,
 * ConfigSocket, OpenChannel, CloseChannel, Credit, CreditRequest and Exit.
 * MLC has no GetSocket: a channel's socket id is the host's channel
 * number, so services are found by socket. Replies carry credit 0.
 */
#include "peripheral_internal.h"

namespace fakeusb {

namespace {

using state = peripheral::state;

// Expected at byte 7 of Init and sent back in the reply; another value is recorded as an error
// without refusing the link.
constexpr uint8_t MLC_REVISION = 3;

bool sized(state &s, const uint8_t *p, size_t len, size_t want)
{
	if (len == want)
		return true;
	// A command that is too long is recorded and still handled, since all the fields its handler
	// reads are present. One that is too short gets a refusal, and the handler must return without
	// touching the fields.
	s.error("MLC command 0x%02x of %zu bytes, not %zu", p[6], len, want);
	if (len > want)
		return true;
	s.reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
	return false;
}

/* hsid at byte 7, psid at byte 8: equal for every channel. */
service_state *channel_of(state &s, const uint8_t *p, bool both = true)
{
	// ConfigSocket passes both = false because it has a single socket byte: its byte 8 is already
	// the high byte of the host-to-peripheral size.
	if (both && p[7] != p[8])
		s.error("MLC command 0x%02x names sockets %u and %u", p[6], p[7], p[8]);
	service_state *svc = s.service(p[7]);
	if (!svc)
		s.error("MLC command 0x%02x for socket %u, no such service", p[6], p[7]);
	return svc;
}

bool is_open(state &s, uint8_t socket)
{
	channel_record *ch = s.channel(socket);
	return ch && ch->open;
}

void mlc_init(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 8))
		return;
	if (p[7] != MLC_REVISION)
		s.error("MLC Init revision 0x%02x", p[7]);
	// Channels are closed before reply() pumps held data, so nothing from the previous link
	// precedes the Init reply.
	s.link_reset();
	s.rec.link_up = true;
	s.rec.inits++;
	s.reply(CMD_INIT, {CMD_INIT | REPLY_BIT, RESULT_OK, MLC_REVISION});
}

void mlc_config_socket(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 13))
		return;
	service_state *svc = channel_of(s, p, false);
	// The sizes of an open channel are in use by host_data() and next_payload(), so they are not
	// changed under it; the refusal reports both sizes as 0.
	if (svc && is_open(s, p[7])) {
		s.error("ConfigSocket for socket %u, which is open", p[7]);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_CONFIG_SOCKET | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED};
	uint16_t h2p = 0, p2h = 0;
	if (svc) {
		h2p = granted_size(svc->cfg, svc->cfg.max_h2p, be16(p + 8));
		p2h = granted_size(svc->cfg, svc->cfg.max_p2h, be16(p + 10));
		// The sizes wait in the channel record until OpenChannel, which carries none itself.
		// link_reset() sets them back to 0, so they do not outlive the link.
		channel_record &ch = s.rec.channels[p[7]];
		ch.max_h2p = h2p;
		ch.max_p2h = p2h;
	}
	put_be16(body, h2p);
	put_be16(body, p2h);
	body.push_back(p[12]); // status level, as asked
	s.reply(CMD_CONFIG_SOCKET, std::move(body));
}

void mlc_open_channel(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 11))
		return;
	service_state *svc = channel_of(s, p);
	if (svc && is_open(s, p[7])) {
		s.error("OpenChannel for socket %u, already open", p[7]);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_OPEN_CHANNEL | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED};
	if (!svc) {
		put_be16(body, 0);
		s.reply(CMD_OPEN_CHANNEL, std::move(body));
		return;
	}
	// Sizes from a ConfigSocket since the link came up, else the service's.
	channel_record &ch = s.rec.channels[p[7]];
	// Zero means not configured. A channel configured to 512 opens with 512, also after a close,
	// since close_channel() keeps the sizes; a granted size of 0 falls back to the service's
	// maximum.
	uint16_t h2p = ch.max_h2p ? ch.max_h2p : svc->cfg.max_h2p;
	uint16_t p2h = ch.max_p2h ? ch.max_p2h : svc->cfg.max_p2h;
	s.open_channel(*svc, h2p, p2h);
	put_be16(body, svc->cfg.credit.initial);
	s.reply(CMD_OPEN_CHANNEL, std::move(body));
	// Counted only after the reply has been queued: open_channel() sets may_send to 0, which would
	// wipe an earlier grant, and data pumped sooner would reach the host ahead of the open reply.
	uint16_t given = be16(p + 9); // credit the host grants with the open
	if (given) {
		s.host_gave_credit(p[7], given);
		s.pump(false);
	}
}

void mlc_close_channel(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 9))
		return;
	bool ok = channel_of(s, p) && is_open(s, p[7]);
	if (!ok)
		s.error("CloseChannel for socket %u, which is not open", p[7]);
	// Also called when the command is refused, where it does no harm: a socket without a channel
	// record is ignored. Closing first keeps held data of this channel from preceding the reply.
	s.close_channel(p[7]);
	s.reply(CMD_CLOSE_CHANNEL, {CMD_CLOSE_CHANNEL | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED});
}

void mlc_credit(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 11))
		return;
	bool ok = channel_of(s, p) && is_open(s, p[7]);
	if (!ok)
		s.error("Credit for socket %u, which is not open", p[7]);
	// The reply goes first: the host counts the credit only once it has it.
	s.reply(CMD_CREDIT, {CMD_CREDIT | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED});
	if (ok) {
		s.host_gave_credit(p[7], be16(p + 9));
		s.pump(false);
	}
}

void mlc_credit_request(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 11))
		return;
	service_state *svc = channel_of(s, p);
	bool ok = svc && is_open(s, p[7]);
	if (!ok)
		s.error("CreditRequest for socket %u, which is not open", p[7]);
	// The grant is added to host_may_send before the reply is queued, so the host's next data
	// packet finds its credit. A refusal and a starved service both answer 0, but only the refusal
	// has RESULT_REFUSED.
	uint16_t g = ok ? s.grant_on_request(*svc, be16(p + 9)) : 0;
	std::vector<uint8_t> body{CMD_CREDIT_REQUEST | REPLY_BIT, ok ? RESULT_OK : RESULT_REFUSED};
	put_be16(body, g);
	s.reply(CMD_CREDIT_REQUEST, std::move(body));
}

void mlc_exit(state &s, const uint8_t *p, size_t len)
{
	if (!sized(s, p, len, 7))
		return;
	s.reply(CMD_EXIT, {CMD_EXIT | REPLY_BIT, RESULT_OK});
	// Reset only after the reply, so held channels can still deliver their data in front of it.
	s.link_reset();
	s.rec.link_up = false;
	s.rec.exits++;
}

void mlc_command(state &s, const uint8_t *p, size_t len)
{
	switch (p[6]) {
	case CMD_INIT: return mlc_init(s, p, len);
	case CMD_CONFIG_SOCKET: return mlc_config_socket(s, p, len);
	case CMD_OPEN_CHANNEL: return mlc_open_channel(s, p, len);
	case CMD_CLOSE_CHANNEL: return mlc_close_channel(s, p, len);
	case CMD_CREDIT: return mlc_credit(s, p, len);
	case CMD_CREDIT_REQUEST: return mlc_credit_request(s, p, len);
	case CMD_EXIT: return mlc_exit(s, p, len);
	default:
		s.error("unknown MLC command 0x%02x", p[6]);
		s.reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
	}
}

} // namespace

// MLC replies do not repeat the sockets, so a Credit reply from the host is 6 header bytes plus
// command and result, 8 in all, and a CreditRequest reply has 2 more for the credit.
const protocol_ops mlc_protocol = {
	.command_credit = 0,
	.own_credit = 0,
	.credit_reply_len = 8,
	.credit_request_reply_len = 10,
	.command = mlc_command,
};

} // namespace fakeusb
