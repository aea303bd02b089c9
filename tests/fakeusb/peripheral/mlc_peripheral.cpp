/*
 * The MLC commands of its own: ConfigSocket, which agrees the packet
 * sizes before the open, and OpenChannel, which gives the host its first
 * credit and may bring credit of the host's. MLC has no GetSocket: a
 * channel's socket id is the host's channel number, so services are found
 * by socket. Replies carry credit 0.
 */
#include "peripheral_internal.h"

namespace fakeusb {

namespace {

using state = peripheral::state;

void config_socket(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 13))
		return;
	service_state *svc = s.service(p[7]);
	if (!svc)
		s.error("MLC command 0x07 for socket %u, no such service", p[7]);
	if (svc && s.is_open(p[7])) {
		s.error("ConfigSocket for socket %u, which is open", p[7]);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_CONFIG_SOCKET | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED};
	uint16_t h2p = 0, p2h = 0;
	if (svc) {
		h2p = granted_size(svc->cfg, svc->cfg.max_h2p, be16(p + 8));
		p2h = granted_size(svc->cfg, svc->cfg.max_p2h, be16(p + 10));
		channel_record &ch = s.rec.channels[p[7]];
		ch.max_h2p = h2p;
		ch.max_p2h = p2h;
	}
	put_be16(body, h2p);
	put_be16(body, p2h);
	body.push_back(p[12]); // status level, as asked
	s.reply(CMD_CONFIG_SOCKET, std::move(body));
}

void open_channel(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 11))
		return;
	service_state *svc = s.named_service(p);
	if (svc && s.is_open(p[8])) {
		s.error("OpenChannel for socket %u, already open", p[8]);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_OPEN_CHANNEL | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED};
	if (!svc) {
		put_be16(body, 0);
		s.reply(CMD_OPEN_CHANNEL, std::move(body));
		return;
	}
	// Sizes from a ConfigSocket since the link came up, else the service's.
	channel_record &ch = s.rec.channels[p[8]];
	uint16_t h2p = ch.max_h2p ? ch.max_h2p : svc->cfg.max_h2p;
	uint16_t p2h = ch.max_p2h ? ch.max_p2h : svc->cfg.max_p2h;
	s.open_channel(*svc, h2p, p2h);
	put_be16(body, svc->cfg.credit.initial);
	s.reply(CMD_OPEN_CHANNEL, std::move(body));
	uint16_t given = be16(p + 9); // credit the host grants with the open
	if (given) {
		s.host_gave_credit(p[8], given);
		s.pump(false);
	}
}

bool mlc_command(state &s, const uint8_t *p, size_t len)
{
	switch (p[6]) {
	case CMD_CONFIG_SOCKET: config_socket(s, p, len); return true;
	case CMD_OPEN_CHANNEL: open_channel(s, p, len); return true;
	}
	return false;
}

} // namespace

const protocol_ops mlc_protocol = {
	.name = "MLC",
	.revision = 3,
	.command_credit = 0,
	.own_credit = 0,
	.echo_sockets = false,
	.credit_reply_len = 8,
	.credit_request_reply_len = 10,
	.command = mlc_command,
};

} // namespace fakeusb
