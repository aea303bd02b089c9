/*
 * The IEEE 1284.4 commands of its own: GetSocket, which finds a service
 * by name, and OpenChannel, which agrees the packet sizes and gives the
 * host its first credit. Replies carry credit 1 in their header, like the
 * host's own commands.
 */
#include "peripheral_internal.h"

namespace fakeusb {

namespace {

using state = peripheral::state;

void get_socket(state &s, const uint8_t *p, size_t len)
{
	std::string name(reinterpret_cast<const char *>(p + 7), len - 7);
	service_state *svc = s.service_named(name);
	if (!svc)
		s.error("GetSocket for unknown service \"%s\"", name.c_str());
	std::vector<uint8_t> body{CMD_GET_SOCKET | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED,
				  svc ? svc->cfg.socket : uint8_t(0)};
	body.insert(body.end(), name.begin(), name.end());
	s.reply(CMD_GET_SOCKET, std::move(body));
}

void open_channel(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 15))
		return;
	uint8_t ps = p[7], ss = p[8];
	uint16_t asked_h2p = be16(p + 9), asked_p2h = be16(p + 11), max_credit = be16(p + 13);
	service_state *svc = s.named_service(p);
	if (svc && s.is_open(ss)) {
		s.error("OpenChannel for socket %u, already open", ss);
		svc = nullptr;
	}
	std::vector<uint8_t> body{CMD_OPEN_CHANNEL | REPLY_BIT, svc ? RESULT_OK : RESULT_REFUSED,
				  ps, ss};
	if (!svc) {
		body.resize(18 - HEADER_BYTES, 0);
		s.reply(CMD_OPEN_CHANNEL, std::move(body));
		return;
	}
	uint16_t h2p = granted_size(svc->cfg, svc->cfg.max_h2p, asked_h2p);
	uint16_t p2h = granted_size(svc->cfg, svc->cfg.max_p2h, asked_p2h);
	s.open_channel(*svc, h2p, p2h);
	put_be16(body, h2p);
	put_be16(body, p2h);
	put_be16(body, max_credit);
	put_be16(body, svc->cfg.credit.initial);
	s.reply(CMD_OPEN_CHANNEL, std::move(body));
}

bool dot4_command(state &s, const uint8_t *p, size_t len)
{
	switch (p[6]) {
	case CMD_GET_SOCKET: get_socket(s, p, len); return true;
	case CMD_OPEN_CHANNEL: open_channel(s, p, len); return true;
	}
	return false;
}

} // namespace

const protocol_ops dot4_protocol = {
	.name = "1284.4",
	.revision = 0x20,
	.command_credit = 1,
	.own_credit = 1,
	.echo_sockets = true,
	.credit_reply_len = 10,
	.credit_request_reply_len = 12,
	.command = dot4_command,
};

} // namespace fakeusb
