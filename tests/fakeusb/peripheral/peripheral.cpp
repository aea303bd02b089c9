/*
 * The simulated peripheral's core: the bulk byte streams, the link gate
 * (ECP channel and bridge chip), packet framing, channel and credit
 * bookkeeping and the fault queue. The command sets live in
 * dot4_peripheral.cpp and mlc_peripheral.cpp, the services in services.cpp.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "peripheral_internal.h"

namespace fakeusb {

using lock = std::unique_lock<std::mutex>;

// Includes commands that were refused or came before Init, since packet() records the event before
// it checks anything. Host replies have a kind of their own and are left out.
std::vector<uint8_t> peripheral_record::commands() const
{
	std::vector<uint8_t> v;
	for (auto &e : events)
		if (e.kind == event_kind::command)
			v.push_back(e.code);
	return v;
}

// The pointers lead into this record's own events, so they are good only while the record lives
// and its events are not changed. Keep the result of record() in a variable before calling this on
// it.
std::vector<const event *> peripheral_record::of(event_kind kind) const
{
	std::vector<const event *> v;
	for (auto &e : events)
		if (e.kind == kind)
			v.push_back(&e);
	return v;
}

// With own 16384 and asked 1024 the grant is 1024; with force_sizes it stays 16384, above what the
// host asked for.
uint16_t granted_size(const service_config &cfg, uint16_t own, uint16_t asked)
{
	return cfg.force_sizes ? own : std::min(own, asked);
}

// Only records the text, cut to 255 characters; the caller decides whether to carry on, and many
// do, so that one wrong packet does not hide what follows.
void peripheral::state::error(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	rec.errors.emplace_back(buf);
}

// Each call makes one segment, which host_reads and host_transfer later treat as one packet. The
// delay counts from now, not from the segment ahead of it.
void peripheral::state::emit(std::vector<uint8_t> bytes, int delay_ms)
{
	// An empty segment would count as a packet to the readers; a reply fault with no bytes in
	// before relies on this return.
	if (bytes.empty())
		return;
	rec.bytes_to_host += bytes.size();
	out.push_back({std::move(bytes), 0, clock::now() + std::chrono::milliseconds(delay_ms)});
}

service_state *peripheral::state::service(uint8_t socket)
{
	auto it = services.find(socket);
	return it == services.end() ? nullptr : &it->second;
}

service_state *peripheral::state::service_named(std::string_view name)
{
	for (auto &[sock, svc] : services)
		if (svc.cfg.name == name)
			return &svc;
	return nullptr;
}

channel_record *peripheral::state::channel(uint8_t socket)
{
	auto it = rec.channels.find(socket);
	return it == rec.channels.end() ? nullptr : &it->second;
}

// Bytes still in s.in are the start of a packet whose rest can no longer come as link data, so
// they are dropped with an error instead of being joined to whatever follows the next opening.
void peripheral::state::set_gate(bool open)
{
	if (!open && !in.empty()) {
		error("link gate closed inside a packet (%zu bytes)", in.size());
		in.clear();
	}
	rec.gate_open = open;
}

// Sends one reply, bent by the first queued fault that matches cmd. Since held data goes out
// first, credit that a Credit command brings is not yet usable here: credit_cmd replies before it
// adds the credit, so held data released by it waits for the reply after.
void peripheral::state::reply(uint8_t cmd, std::vector<uint8_t> body)
{
	// Data of held channels arrives while the host waits for this reply.
	pump(true);
	std::vector<uint8_t> pkt = make_packet(0, 0, body, ops->own_credit, 0);
	auto f = std::find_if(faults.begin(), faults.end(), [&](const reply_fault &x) {
		return x.times > 0 && (x.command < 0 || x.command == cmd);
	});
	if (f == faults.end()) {
		emit(std::move(pkt));
		return;
	}
	emit(f->before, f->delay_ms);
	// The body starts at byte 6 with the reply code, so the result is byte 7.
	if (f->result >= 0 && pkt.size() > 7)
		pkt[7] = uint8_t(f->result);
	// The length field is rewritten to match the cut: a cut of 8 leaves 8 bytes with 0x00 0x08 in
	// bytes 2 and 3. A cut not shorter than the reply does nothing.
	if (f->cut >= (int)HEADER_BYTES && (size_t)f->cut < pkt.size()) {
		pkt.resize(size_t(f->cut));
		pkt[2] = uint8_t(f->cut >> 8);
		pkt[3] = uint8_t(f->cut);
	}
	// Comes after the cut so that an explicit length field wins over the one the cut wrote.
	if (f->length_field >= 0) {
		pkt[2] = uint8_t(f->length_field >> 8);
		pkt[3] = uint8_t(f->length_field);
	}
	if (f->reply)
		emit(std::move(pkt), f->delay_ms);
	// The use is counted even when the reply was withheld. A fault with times 2 bends two matching
	// replies and is then removed, which lets the next matching fault take over.
	if (--f->times <= 0)
		faults.erase(f);
}

// Sorts one whole packet by its socket bytes: 0 and 0 is a command or a reply, two equal non-zero
// ids are data, and anything else is an error. take_packets has already made sure that len covers
// the header.
void peripheral::state::packet(const uint8_t *p, size_t len)
{
	uint8_t s0 = p[0], s1 = p[1];
	if (s0 == 0 && s1 == 0) {
		if (len < HEADER_BYTES + 1) {
			error("command packet of %zu bytes", len);
			return;
		}
		uint8_t code = p[6];
		event e{.kind = (code & REPLY_BIT) ? event_kind::host_reply : event_kind::command,
			.code = code,
			.bytes = std::vector<uint8_t>(p, p + len)};
		bool names_socket = code == CMD_OPEN_CHANNEL || code == CMD_CLOSE_CHANNEL ||
				    code == CMD_CREDIT || code == CMD_CREDIT_REQUEST ||
				    code == CMD_CONFIG_SOCKET;
		if (names_socket && len > 7)
			e.socket = p[7];
		rec.events.push_back(std::move(e));
		if (code & REPLY_BIT) {
			host_reply(p, len);
			return;
		}
		// A wrong header is recorded but the command still runs.
		if (p[4] != ops->command_credit || p[5] != 0)
			error("command 0x%02x with header credit %u status %u", code, p[4], p[5]);
		if (code == CMD_ERROR) {
			error("host sent an Error command");
			return;
		}
		// Init is the one command accepted while the link is down. Others are refused with a
		// reply, so the host is not left waiting.
		if (!rec.link_up && code != CMD_INIT) {
			error("command 0x%02x before Init", code);
			reply(code, {uint8_t(code | REPLY_BIT), RESULT_REFUSED});
			return;
		}
		command(p, len);
		return;
	}
	if (s0 == s1) {
		host_data(p, len);
		return;
	}
	error("packet with sockets %u and %u", s0, s1);
}

// Checks only the length of the host's answer; its result byte has no effect on the credit counts.
void peripheral::state::host_reply(const uint8_t *p, size_t len)
{
	uint8_t cmd = p[6] & ~REPLY_BIT;
	size_t want = cmd == CMD_CREDIT           ? ops->credit_reply_len
		      : cmd == CMD_CREDIT_REQUEST ? ops->credit_request_reply_len
						  : 8;
	if (len != want)
		error("host reply 0x%02x of %zu bytes, not %zu", p[6], len, want);
}

// Books a data packet from the host. Apart from a channel that is not open, breaches are recorded
// and the data is still taken, so the byte counts and the hash show what really arrived.
void peripheral::state::host_data(const uint8_t *p, size_t len)
{
	uint8_t sock = p[0];
	size_t n = len - HEADER_BYTES;
	rec.events.push_back({.kind = event_kind::data, .socket = sock, .size = n});
	channel_record *ch = channel(sock);
	service_state *svc = service(sock);
	if (!ch || !svc || !ch->open) {
		error("data for socket %u, which is not open", sock);
		return;
	}
	if (len > ch->max_h2p)
		error("data packet of %zu bytes on socket %u, above the %u granted", len, sock,
		      ch->max_h2p);
	// The count stays at 0 instead of wrapping to 65535, while credit_used still rises; a host
	// that overspends therefore shows in both the errors and the totals.
	if (ch->host_may_send == 0)
		error("data packet on socket %u without credit", sock);
	else
		ch->host_may_send--;
	ch->credit_used++;
	// A data packet's credit byte gives the peripheral credit, which the pump at the end can spend
	// at once.
	if (p[4])
		host_gave_credit(sock, p[4]);
	const uint8_t *payload = p + HEADER_BYTES;
	ch->bytes_in += n;
	ch->packets_in++;
	if (svc->cfg.hash_data)
		ch->hash_in = fnv1a(payload, n, ch->hash_in);
	if (svc->cfg.store_data)
		ch->data_in.insert(ch->data_in.end(), payload, payload + n);
	if (svc->cfg.kind == service_kind::pml)
		pml_input(*svc, payload, n);
	const credit_policy &cp = svc->cfg.credit;
	// Tested after the packet has been paid for. With an initial credit of 1 and unsolicited 1,
	// the first packet brings the count to 0 and this puts it back to 1.
	if (ch->host_may_send == 0 && !cp.starve && cp.unsolicited > 0)
		send_credit_command(sock, cp.unsolicited, cp.unsolicited_delay_ms);
	pump(false);
}

// Closes every channel without a reply, for both Init and Exit. Totals, queued reverse data and
// the source position survive, so a test can count across links.
void peripheral::state::link_reset()
{
	for (auto &[sock, ch] : rec.channels) {
		ch.open = false;
		ch.max_h2p = ch.max_p2h = 0;
		ch.host_may_send = ch.may_send = 0;
	}
	for (auto &[sock, svc] : services)
		svc.pml_in.clear();
}

void peripheral::state::open_channel(service_state &svc, uint16_t h2p, uint16_t p2h)
{
	channel_record &ch = rec.channels[svc.cfg.socket];
	ch.open = true;
	ch.opens++;
	ch.max_h2p = h2p;
	ch.max_p2h = p2h;
	// The peripheral starts with no credit, so queued data stays put until the host gives some.
	ch.may_send = 0;
	ch.host_may_send = svc.cfg.credit.initial;
	ch.credit_granted += svc.cfg.credit.initial;
	svc.pml_in.clear();
}

void peripheral::state::close_channel(uint8_t socket)
{
	channel_record *ch = channel(socket);
	if (!ch)
		return;
	ch->open = false;
	ch->host_may_send = ch->may_send = 0;
	if (service_state *svc = service(socket))
		svc->pml_in.clear();
}

// Returns the grant for the reply, already booked. requests_seen belongs to the service and
// open_channel does not reset it: with refuse_requests 2 the first two requests get 0 and the
// third gets the smaller of per_request and asked, even if the channel was reopened in between.
uint16_t peripheral::state::grant_on_request(service_state &svc, uint16_t asked)
{
	channel_record &ch = rec.channels[svc.cfg.socket];
	ch.credit_requests++;
	svc.requests_seen++;
	const credit_policy &cp = svc.cfg.credit;
	if (cp.starve || svc.requests_seen <= cp.refuse_requests)
		return 0;
	uint16_t g = std::min(cp.per_request, asked);
	ch.host_may_send = uint16_t(ch.host_may_send + g);
	ch.credit_granted += g;
	return g;
}

void peripheral::state::host_gave_credit(uint8_t socket, uint16_t credit)
{
	channel_record *ch = channel(socket);
	if (!ch)
		return;
	// The running count wraps at 16 bits (65535 plus 2 gives 1), while credit_from_host is a
	// 64-bit total and keeps the full sum.
	ch->may_send = uint16_t(ch->may_send + credit);
	ch->credit_from_host += credit;
}

// The credit is booked when the command is queued, not when a delayed one becomes readable. Until
// then host_may_send is ahead of what the host can know.
void peripheral::state::send_credit_command(uint8_t socket, uint16_t credit, int delay_ms)
{
	std::vector<uint8_t> pkt = credit_packet(cfg.protocol, socket, credit);
	rec.events.push_back({.kind = event_kind::sent, .code = CMD_CREDIT, .socket = socket,
			      .bytes = pkt});
	if (channel_record *ch = channel(socket)) {
		ch->host_may_send = uint16_t(ch->host_may_send + credit);
		ch->credit_granted += credit;
	}
	emit(std::move(pkt), delay_ms);
}

// Takes the next packet's payload, queued reverse data before source data. It consumes what it
// returns, so the caller must send it.
bool peripheral::state::next_payload(service_state &svc, channel_record &ch,
				     std::vector<uint8_t> &payload)
{
	// Without this, a smaller size would make room wrap to a huge number, and an equal one would
	// give empty pieces that use up credit without shortening the data.
	if (ch.max_p2h <= HEADER_BYTES)
		return false;
	size_t room = ch.max_p2h - HEADER_BYTES;
	if (!svc.reverse.empty()) {
		std::vector<uint8_t> &front = svc.reverse.front();
		if (front.size() <= room) {
			payload = std::move(front);
			svc.reverse.pop_front();
		} else {
			// A payload too long for one packet is sent in pieces: with room for 14 bytes, 30
			// bytes go out as 14, 14 and 2.
			payload.assign(front.begin(), front.begin() + room);
			front.erase(front.begin(), front.begin() + room);
		}
		return true;
	}
	if (svc.source_sent >= svc.source_offered)
		return false;
	size_t n = svc.cfg.source_payload ? std::min<size_t>(svc.cfg.source_payload, room) : room;
	n = std::min<uint64_t>(n, svc.source_offered - svc.source_sent);
	// The offset is the number of bytes already sent, so the pattern runs on unbroken across
	// packets of different sizes.
	payload = pattern(svc.cfg.socket, svc.source_sent, n);
	svc.source_sent += n;
	return true;
}

// Sends what credit allows for open channels whose hold_reverse equals held. reply() passes true,
// the other callers false, so held data moves only ahead of a reply.
void peripheral::state::pump(bool held)
{
	for (auto &[sock, svc] : services) {
		if (svc.cfg.hold_reverse != held)
			continue;
		channel_record *ch = channel(sock);
		if (!ch || !ch->open)
			continue;
		std::vector<uint8_t> payload;
		while (ch->may_send > 0 && next_payload(svc, *ch, payload)) {
			uint8_t piggy = svc.cfg.credit.piggyback;
			// One credit pays for one packet whatever its size; a piggyback credit is booked to
			// the host along with it.
			emit(data_packet(sock, payload, piggy));
			ch->may_send--;
			ch->credit_spent++;
			ch->packets_out++;
			ch->bytes_out += payload.size();
			ch->host_may_send = uint16_t(ch->host_may_send + piggy);
			ch->credit_granted += piggy;
			payload.clear();
		}
	}
}

// Handles the whole packets at the start of buf and returns how many bytes they took; the caller
// keeps the rest. With packets of 10 and 20 bytes and 25 bytes in hand, it returns 10.
size_t peripheral::state::take_packets(const uint8_t *buf, size_t n)
{
	size_t pos = 0;
	while (n - pos >= HEADER_BYTES) {
		size_t plen = be16(buf + pos + 2);
		if (plen < HEADER_BYTES || plen > MAX_PACKET_BYTES) {
			// Nothing tells where the next packet starts.
			error("host packet length %zu", plen);
			// Once set, host_wrote takes no more packets from the stream, and reporting all n
			// bytes as used leaves none to parse again.
			desynced = true;
			return n;
		}
		if (n - pos < plen)
			break;
		packet(buf + pos, plen);
		pos += plen;
	}
	return pos;
}

/* ---- the public face ---------------------------------------------- */

peripheral::peripheral(peripheral_config config) : s_(std::make_unique<state>())
{
	state &s = *s_;
	s.cfg = std::move(config);
	s.ops = s.cfg.protocol == link_protocol::mlc ? &mlc_protocol : &dot4_protocol;
	s.rec.gate_open = s.cfg.gate_open_at_start;
	s.rec.bridge_mode = s.cfg.bridge == bridge_chip::already_c ? BRIDGE_MODE_C : BRIDGE_MODE_IDLE;
	for (auto &sc : s.cfg.services) {
		// Socket 0 carries the commands. On a duplicate id the first service keeps the socket.
		if (sc.socket == 0 || s.services.count(sc.socket)) {
			s.error("service %s: socket %u is taken or not allowed", sc.name.c_str(),
				sc.socket);
			continue;
		}
		service_state &svc = s.services[sc.socket];
		// The service works on its own copy, so later policy and hold changes do not touch s.cfg.
		svc.cfg = sc;
		svc.source_offered = sc.source_bytes;
		// Creating the record now lets a test see every accepted service, even one the host never
		// opens.
		channel_record &ch = s.rec.channels[sc.socket];
		ch.socket = sc.socket;
		ch.service = sc.name;
	}
}

peripheral::~peripheral() = default;

void peripheral::host_wrote(const uint8_t *data, size_t len)
{
	lock g(s_->mu);
	state &s = *s_;
	s.rec.bytes_from_host += len;
	if (!s.rec.gate_open) {
		// Outside the link: the null bytes of the bridge chip and of the
		// MLC teardown, or a host that skipped the link set-up.
		s.rec.raw_in.insert(s.rec.raw_in.end(), data, data + len);
		s.rec.events.push_back({.kind = event_kind::raw,
					.bytes = std::vector<uint8_t>(data, data + len),
					.size = len});
	} else if (!s.desynced) {
		// Whole packets are taken straight from the caller's bytes; only a
		// packet cut by the split waits in s.in for the rest.
		if (s.in.empty()) {
			size_t used = s.take_packets(data, len);
			if (!s.desynced)
				s.in.assign(data + used, data + len);
		} else {
			// The front of s.in is always the start of a packet, so new bytes complete it and may
			// bring further packets behind it.
			s.in.insert(s.in.end(), data, data + len);
			size_t used = s.take_packets(s.in.data(), s.in.size());
			if (s.desynced)
				s.in.clear();
			else
				s.in.erase(s.in.begin(), s.in.begin() + used);
		}
	}
	s.cv.notify_all();
}

// Segments keep their order, so a delayed one holds back those behind it: after a segment due in
// 50 ms, one queued with no delay is also unreadable until then. The caller must hold the lock.
static size_t readable_locked(const peripheral::state &s, clock::time_point now)
{
	size_t n = 0;
	for (auto &seg : s.out) {
		if (seg.at > now)
			break;
		n += seg.bytes.size() - seg.pos;
	}
	return n;
}

size_t peripheral::host_reads(uint8_t *buf, size_t max)
{
	lock g(s_->mu);
	state &s = *s_;
	auto now = clock::now();
	size_t limit = s.cfg.read_chunk ? std::min(max, s.cfg.read_chunk) : max;
	size_t n = 0;
	while (n < limit && !s.out.empty()) {
		out_segment &seg = s.out.front();
		// The same ordering rule as in readable_locked, so the two agree on what is ready.
		if (seg.at > now)
			break;
		size_t k = std::min(limit - n, seg.bytes.size() - seg.pos);
		memcpy(buf + n, seg.bytes.data() + seg.pos, k);
		seg.pos += k;
		n += k;
		if (seg.pos < seg.bytes.size())
			break;
		s.out.pop_front();
		if (s.cfg.packet_per_read)
			break;
	}
	if (n)
		s.cv.notify_all();
	return n;
}

bool peripheral::host_transfer(std::vector<uint8_t> *bytes, bool *zlp)
{
	lock g(s_->mu);
	state &s = *s_;
	auto now = clock::now();
	bytes->clear();
	*zlp = s.cfg.zlp;
	while (!s.out.empty() && s.out.front().at <= now) {
		out_segment &seg = s.out.front();
		size_t k = seg.bytes.size() - seg.pos;
		// Only an untouched segment is cut at the header. A 20-byte packet gives a transfer of 6
		// bytes, then pos is no longer 0 and the next call takes the other 14.
		if (s.cfg.transfers == transfer_mode::split && seg.pos == 0 && k > HEADER_BYTES)
			k = HEADER_BYTES;
		bytes->insert(bytes->end(), seg.bytes.begin() + seg.pos,
			      seg.bytes.begin() + seg.pos + k);
		seg.pos += k;
		if (seg.pos < seg.bytes.size())
			break;
		s.out.pop_front();
		if (s.cfg.transfers != transfer_mode::back_to_back)
			break;
	}
	if (bytes->empty())
		return false;
	s.cv.notify_all();
	return true;
}

size_t peripheral::readable() const
{
	lock g(s_->mu);
	return readable_locked(*s_, clock::now());
}

bool peripheral::wait_readable(clock::time_point deadline)
{
	lock g(s_->mu);
	state &s = *s_;
	for (;;) {
		auto now = clock::now();
		if (readable_locked(s, now))
			return true;
		if (now >= deadline)
			return false;
		auto wake = deadline;
		// Nothing signals cv when a delayed segment falls due, so the wait must end at that time
		// by itself. Earlier wake-ups just go round the loop and test again.
		if (!s.out.empty() && s.out.front().at > now)
			wake = std::min(wake, s.out.front().at);
		s.cv.wait_until(g, wake);
	}
}

bool peripheral::control(const control_setup &setup, uint8_t *data, int *result)
{
	lock g(s_->mu);
	state &s = *s_;
	uint8_t rt = setup.request_type, rq = setup.request;
	bool ecp = rt == 0xC1 && rq == 0;
	bool bridge_status = rt == 0xC0 && rq == 3;
	bool bridge_write = rt == 0x40 && rq == 4;
	bool quillon = rt == 0x23 && rq == 2;
	// Requests that are not the link's leave before the event is recorded, so they do not appear
	// in the record.
	if (!ecp && !bridge_status && !bridge_write && !quillon)
		return false;
	s.rec.events.push_back({.kind = event_kind::control, .code = rq, .setup = setup});
	if (ecp) {
		s.rec.ecp_channel = setup.value;
		// The gate follows the requested channel even when the answer is set to be refused.
		s.set_gate(setup.value == ECP_LINK_CHANNEL);
		if (s.cfg.ecp_refuse || setup.length < 1 || !data) {
			*result = 0;
		} else {
			data[0] = uint8_t(setup.value);
			*result = 1;
		}
	} else if (quillon) {
		*result = s.cfg.quillon_fails ? -1 : 0;
	} else if (s.cfg.bridge == bridge_chip::none) {
		*result = -1;
	} else if (bridge_status) {
		uint8_t st[9] = {};
		st[2] = s.rec.bridge_mode;
		size_t n = std::min<size_t>(setup.length, sizeof st);
		if (data)
			memcpy(data, st, n);
		*result = data ? int(n) : 0;
	} else {
		static constexpr uint16_t mode_writes[] = {0x0758, 0x0a1d, 0x0759, 0x0817};
		// The four values must come in this order. A wrong value starts the sequence over, but the
		// first value counts as a new start: 0x0758, 0x0a1d, 0x0758 leaves the step at 1, not 0.
		if (setup.value == mode_writes[s.bridge_step]) {
			if (++s.bridge_step == 4) {
				s.bridge_step = 0;
				if (s.cfg.bridge == bridge_chip::after_switch)
					s.rec.bridge_mode = BRIDGE_MODE_C;
			}
		} else {
			s.bridge_step = setup.value == mode_writes[0] ? 1 : 0;
		}
		// The gate changes apart from the mode sequence and whatever mode the chip reports.
		if (setup.value == 0x05ce || setup.value == 0x080f)
			s.set_gate(false); // a null byte comes next, or the link is over
		else if (setup.value == 0x05cd)
			s.set_gate(true);
		*result = 0;
	}
	s.cv.notify_all();
	return true;
}

void peripheral::queue_reverse(uint8_t socket, std::vector<uint8_t> payload)
{
	lock g(s_->mu);
	state &s = *s_;
	if (service_state *svc = s.service(socket)) {
		svc->reverse.push_back(std::move(payload));
		// Goes out now if the channel is open, has credit and is not held; otherwise it stays
		// queued for a later pump.
		s.pump(false);
	} else {
		s.error("queue_reverse: no service on socket %u", socket);
	}
	s.cv.notify_all();
}

void peripheral::feed_source(uint8_t socket, uint64_t bytes)
{
	lock g(s_->mu);
	state &s = *s_;
	if (service_state *svc = s.service(socket)) {
		svc->source_offered += bytes;
		s.pump(false);
	} else {
		s.error("feed_source: no service on socket %u", socket);
	}
	s.cv.notify_all();
}

// Uses no credit and leaves no event, though emit still adds it to bytes_to_host.
void peripheral::send_raw(std::vector<uint8_t> bytes, int delay_ms)
{
	lock g(s_->mu);
	s_->emit(std::move(bytes), delay_ms);
	s_->cv.notify_all();
}

void peripheral::grant_credit(uint8_t socket, uint16_t credit, int delay_ms)
{
	lock g(s_->mu);
	s_->send_credit_command(socket, credit, delay_ms);
	s_->cv.notify_all();
}

void peripheral::add_reply_fault(reply_fault fault)
{
	lock g(s_->mu);
	s_->faults.push_back(std::move(fault));
}

// Credit already given stays. A new initial value counts from the next open, the rest from the
// next packet or request; the number of requests seen is not reset, so refuse_requests is measured
// from the service's start.
void peripheral::set_credit_policy(uint8_t socket, credit_policy policy)
{
	lock g(s_->mu);
	if (service_state *svc = s_->service(socket))
		svc->cfg.credit = policy;
	else
		s_->error("set_credit_policy: no service on socket %u", socket);
}

void peripheral::set_hold(uint8_t socket, bool hold)
{
	lock g(s_->mu);
	state &s = *s_;
	if (service_state *svc = s.service(socket)) {
		// Releasing the hold pumps at once, because the data might otherwise wait for some
		// unrelated traffic.
		svc->cfg.hold_reverse = hold;
		if (!hold)
			s.pump(false);
	} else {
		s.error("set_hold: no service on socket %u", socket);
	}
	s.cv.notify_all();
}

void peripheral::set_pml_object(pml_object object)
{
	lock g(s_->mu);
	auto key = object.oid;
	s_->pml_objects[key] = std::move(object);
}

bool peripheral::pml_value(std::span<const uint8_t> oid, pml_object *out) const
{
	lock g(s_->mu);
	auto it = s_->pml_objects.find(std::vector<uint8_t>(oid.begin(), oid.end()));
	if (it == s_->pml_objects.end())
		return false;
	*out = it->second;
	return true;
}

peripheral_record peripheral::record() const
{
	lock g(s_->mu);
	return s_->rec;
}

// The lock is a plain mutex and is not recursive, so a call back into the peripheral from f would
// deadlock.
void peripheral::inspect(const std::function<void(const peripheral_record &)> &f) const
{
	lock g(s_->mu);
	f(s_->rec);
}

// pred is tested first, again on each notify and once more at the deadline; the result is its last
// value.
bool peripheral::wait_for(const std::function<bool(const peripheral_record &)> &pred,
			  clock::time_point deadline) const
{
	lock g(s_->mu);
	return s_->cv.wait_until(g, deadline, [&] { return pred(s_->rec); });
}

} // namespace fakeusb
