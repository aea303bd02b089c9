/*
 * The commands both command sets share: Init, CloseChannel, Credit,
 * CreditRequest and Exit, and the checks every command goes through. Each
 * set's own commands are in dot4_peripheral.cpp and mlc_peripheral.cpp.
 * In both, byte 7 of a channel command names the host's end and byte 8
 * the peripheral's; a channel has one socket id on both ends.
 */
#include "peripheral_internal.h"

namespace fakeusb {

using state = peripheral::state;

bool state::sized(const uint8_t *p, size_t len, size_t want)
{
	if (len == want)
		return true;
	error("%s command 0x%02x of %zu bytes, not %zu", ops->name, p[6], len, want);
	if (len > want)
		return true;
	reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
	return false;
}

service_state *state::named_service(const uint8_t *p)
{
	if (p[7] != p[8])
		error("%s command 0x%02x names sockets %u and %u", ops->name, p[6], p[7], p[8]);
	service_state *svc = service(p[8]);
	if (!svc)
		error("%s command 0x%02x for socket %u, no such service", ops->name, p[6], p[8]);
	return svc;
}

bool state::is_open(uint8_t socket)
{
	channel_record *ch = channel(socket);
	return ch && ch->open;
}

namespace {

/* cmd with the reply bit, the result, and the sockets where the set
 * repeats them. */
std::vector<uint8_t> reply_head(const state &s, const uint8_t *p, bool ok)
{
	std::vector<uint8_t> body{uint8_t(p[6] | REPLY_BIT), ok ? RESULT_OK : RESULT_REFUSED};
	if (s.ops->echo_sockets) {
		body.push_back(p[7]);
		body.push_back(p[8]);
	}
	return body;
}

/* A channel command for an open channel: the service, else null with the
 * error recorded. */
service_state *open_target(state &s, const uint8_t *p, const char *what)
{
	service_state *svc = s.named_service(p);
	if (svc && s.is_open(p[8]))
		return svc;
	s.error("%s for socket %u, which is not open", what, p[8]);
	return nullptr;
}

void init_cmd(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 8))
		return;
	if (p[7] != s.ops->revision)
		s.error("%s Init revision 0x%02x", s.ops->name, p[7]);
	s.link_reset();
	s.rec.link_up = true;
	s.rec.inits++;
	s.reply(CMD_INIT, {CMD_INIT | REPLY_BIT, RESULT_OK, s.ops->revision});
}

void close_cmd(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 9))
		return;
	bool ok = open_target(s, p, "CloseChannel");
	s.close_channel(p[8]);
	s.reply(CMD_CLOSE_CHANNEL, reply_head(s, p, ok));
}

void credit_cmd(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 11))
		return;
	bool ok = open_target(s, p, "Credit");
	// The reply goes first: the host counts the credit only once it has it.
	s.reply(CMD_CREDIT, reply_head(s, p, ok));
	if (ok) {
		s.host_gave_credit(p[8], be16(p + 9));
		s.pump(false);
	}
}

void credit_request_cmd(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 11))
		return;
	service_state *svc = open_target(s, p, "CreditRequest");
	std::vector<uint8_t> body = reply_head(s, p, svc);
	put_be16(body, svc ? s.grant_on_request(*svc, be16(p + 9)) : 0);
	s.reply(CMD_CREDIT_REQUEST, std::move(body));
}

void exit_cmd(state &s, const uint8_t *p, size_t len)
{
	if (!s.sized(p, len, 7))
		return;
	s.reply(CMD_EXIT, {CMD_EXIT | REPLY_BIT, RESULT_OK});
	s.link_reset();
	s.rec.link_up = false;
	s.rec.exits++;
}

} // namespace

void state::command(const uint8_t *p, size_t len)
{
	switch (p[6]) {
	case CMD_INIT: return init_cmd(*this, p, len);
	case CMD_CLOSE_CHANNEL: return close_cmd(*this, p, len);
	case CMD_CREDIT: return credit_cmd(*this, p, len);
	case CMD_CREDIT_REQUEST: return credit_request_cmd(*this, p, len);
	case CMD_EXIT: return exit_cmd(*this, p, len);
	}
	if (ops->command(*this, p, len))
		return;
	error("unknown %s command 0x%02x", ops->name, p[6]);
	reply(p[6], {uint8_t(p[6] | REPLY_BIT), RESULT_REFUSED});
}

} // namespace fakeusb
