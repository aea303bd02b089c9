/*
 * The peripheral's services and helpers: the default service set, the
 * scan source's byte pattern, the hash the print sink keeps, the packet
 * builders for injected faults, and the PML responder of the message
 * channel.
 */
#include <algorithm>

#include "peripheral_internal.h"

namespace fakeusb {

// Builds test data and packets, and answers PML requests. The pattern and hash functions depend on
// their arguments alone, and the packet builders all end in make_packet, so none of them touches
// peripheral state. The PML responder does: it collects request bytes in the service's pml_in,
// looks objects up or changes them in pml_objects, and queues replies on the service's reverse
// queue, where they wait for credit. It runs with the state lock held.
std::vector<service_config> default_services()
{
	// Fields left out keep the service_config defaults, so zq-scan starts with source_bytes 0.
	return {
		{.name = "zq-message", .socket = 1, .kind = service_kind::pml},
		{.name = "print", .socket = 2, .kind = service_kind::sink},
		{.name = "zq-scan", .socket = 4, .kind = service_kind::source},
		{.name = "zq-fax-send", .socket = 7, .kind = service_kind::sink},
	};
}

uint8_t pattern_byte(uint8_t seed, uint64_t offset)
{
	// A mix of the offset, so that a packet lost, doubled or swapped
	// anywhere in a long stream changes the bytes.
	uint64_t x = offset * 0x9e3779b97f4a7c15ull + (seed + 1) * 0xd1b54a32d192ed03ull;
	// Multiplication carries only upwards, so without these shifts the returned low byte would
	// depend on the low byte of the offset alone and repeat every 256 bytes.
	x ^= x >> 29;
	x *= 0xbf58476d1ce4e5b9ull;
	x ^= x >> 32;
	return uint8_t(x);
}

std::vector<uint8_t> pattern(uint8_t seed, uint64_t offset, size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = pattern_byte(seed, offset + i);
	return v;
}

// Passing one call's result as h for the next gives the hash of the joined bytes, however they
// were split; zero length returns h unchanged.
uint64_t fnv1a(const uint8_t *data, size_t len, uint64_t h)
{
	for (size_t i = 0; i < len; i++) {
		h ^= data[i];
		h *= 0x100000001b3ull;
	}
	return h;
}

std::vector<uint8_t> make_packet(uint8_t s0, uint8_t s1, std::span<const uint8_t> body,
				 uint8_t credit, uint8_t status, int length_field)
{
	size_t len = HEADER_BYTES + body.size();
	// The length counts the header: a 3-byte body gives 9, sent as 00 09. An override, 0 included,
	// changes only this field, never the bytes that follow.
	uint16_t field = length_field >= 0 ? uint16_t(length_field) : uint16_t(len);
	std::vector<uint8_t> v{s0, s1, uint8_t(field >> 8), uint8_t(field), credit, status};
	v.insert(v.end(), body.begin(), body.end());
	return v;
}

std::vector<uint8_t> data_packet(uint8_t socket, std::span<const uint8_t> payload, uint8_t credit)
{
	return make_packet(socket, socket, payload, credit, 0);
}

static uint8_t own_credit(link_protocol p) { return p == link_protocol::dot4 ? 1 : 0; }

std::vector<uint8_t> error_packet(link_protocol p, uint8_t psocket, uint8_t ssocket, uint8_t error)
{
	std::vector<uint8_t> body{CMD_ERROR};
	if (p == link_protocol::dot4) {
		body.push_back(psocket);
		body.push_back(ssocket);
	}
	body.push_back(error);
	return make_packet(0, 0, body, own_credit(p), 0);
}

static std::vector<uint8_t> socket_command(link_protocol p, uint8_t cmd, uint8_t socket,
					   uint16_t credit)
{
	// The socket id goes in twice, then the credit, high byte first: 5 body bytes, 11 in the whole
	// packet.
	std::vector<uint8_t> body{cmd, socket, socket};
	put_be16(body, credit);
	return make_packet(0, 0, body, own_credit(p), 0);
}

std::vector<uint8_t> credit_packet(link_protocol p, uint8_t socket, uint16_t credit)
{
	return socket_command(p, CMD_CREDIT, socket, credit);
}

std::vector<uint8_t> credit_request_packet(link_protocol p, uint8_t socket, uint16_t credit)
{
	return socket_command(p, CMD_CREDIT_REQUEST, socket, credit);
}

/* ---- PML responder -------------------------------------------------- */

namespace {

constexpr uint8_t PML_CMD_GET = 0x00;
constexpr uint8_t PML_CMD_SET = 0x04;
constexpr uint8_t PML_TYPE_OID = 0x00;
constexpr uint8_t PML_TYPE_REPLY_EXTRA = 0x18;
constexpr uint8_t PML_TYPE_NULL = 0x1c;
constexpr uint8_t PML_RESULT_OK = 0x00;
constexpr uint8_t PML_RESULT_ERROR = 0x80;
constexpr uint8_t PML_RESULT_NO_SUCH_OBJECT = 0x83;
constexpr uint8_t PML_RESULT_READ_ONLY = 0x84;
constexpr size_t PML_VALUE_MAX = 1023;

/* reply code, outcome, [extra], OID element, then the value when asked. */
std::vector<uint8_t> pml_reply(bool extra, uint8_t cmd, uint8_t outcome,
			       std::span<const uint8_t> oid, const pml_object *value)
{
	std::vector<uint8_t> r{uint8_t(cmd | 0x80), outcome};
	if (extra)
		r.insert(r.end(), {PML_TYPE_REPLY_EXTRA, 0x00, 0x00});
	r.push_back(PML_TYPE_OID);
	r.push_back(uint8_t(oid.size()));
	r.insert(r.end(), oid.begin(), oid.end());
	if (cmd == PML_CMD_GET) {
		uint8_t type = value ? value->type : PML_TYPE_NULL;
		// The length field has 10 bits; a larger n would spill into the type bits below.
		size_t n = value ? std::min(value->value.size(), PML_VALUE_MAX) : 0;
		// The low two bits of the type byte hold the top of the length: type 0x10 with 300 bytes
		// (0x12c) becomes 11 2c. A missing object gives 1c 00.
		r.push_back(uint8_t((type & 0xfc) | (n >> 8)));
		r.push_back(uint8_t(n));
		if (value)
			r.insert(r.end(), value->value.begin(), value->value.begin() + n);
	}
	return r;
}

} // namespace

void peripheral::state::pml_input(service_state &svc, const uint8_t *data, size_t len)
{
	std::vector<uint8_t> &b = svc.pml_in;
	b.insert(b.end(), data, data + len);
	size_t pos = 0;
	bool extra = cfg.pml_reply_extra;
	while (b.size() - pos >= 3) {
		const uint8_t *p = b.data() + pos;
		size_t avail = b.size() - pos;
		uint8_t cmd = p[0];
		// An unknown code gives no way to find where the request ends, so everything buffered is
		// dropped after a two-byte error reply.
		if (cmd != PML_CMD_GET && cmd != PML_CMD_SET) {
			error("PML request code 0x%02x", cmd);
			svc.reverse.push_back({uint8_t(cmd | 0x80), PML_RESULT_ERROR});
			pos = b.size();
			break;
		}
		if (p[1] != PML_TYPE_OID)
			error("PML request element type 0x%02x", p[1]);
		size_t oid_len = p[2];
		// A set needs two more bytes before its value length can be read. With a 4-byte OID and a
		// 2-byte value, need is first 9, then 11. Either break leaves pos at the request's start.
		size_t need = 3 + oid_len + (cmd == PML_CMD_SET ? 2 : 0);
		if (avail < need)
			break;
		size_t value_len = 0;
		uint8_t type = 0;
		if (cmd == PML_CMD_SET) {
			uint8_t dt = p[3 + oid_len];
			type = dt & 0xfc;
			value_len = size_t(dt & 3) << 8 | p[4 + oid_len];
			need += value_len;
			if (avail < need)
				break;
		}
		std::vector<uint8_t> oid(p + 3, p + 3 + oid_len);
		pml_request req{.cmd = cmd, .oid = oid, .type = type};
		if (cmd == PML_CMD_SET)
			req.value.assign(p + 5 + oid_len, p + 5 + oid_len + value_len);
		auto it = pml_objects.find(oid);
		pml_object *obj = it == pml_objects.end() ? nullptr : &it->second;
		if (cmd == PML_CMD_GET) {
			uint8_t outcome = obj ? obj->get_outcome : PML_RESULT_NO_SUCH_OBJECT;
			svc.reverse.push_back(pml_reply(extra, cmd, outcome, oid, obj));
		} else {
			// The null test must come first, since the next one dereferences obj.
			uint8_t outcome = !obj            ? PML_RESULT_NO_SUCH_OBJECT
					  : !obj->writable ? PML_RESULT_READ_ONLY
							   : PML_RESULT_OK;
			if (outcome == PML_RESULT_OK) {
				obj->type = type;
				obj->value = req.value;
			}
			svc.reverse.push_back(pml_reply(extra, cmd, outcome, oid, nullptr));
		}
		// Moved only now, because the set above still copies req.value.
		rec.pml.push_back(std::move(req));
		pos += need;
	}
	// Only finished requests go; a partial one stays for the next call.
	b.erase(b.begin(), b.begin() + pos);
}

} // namespace fakeusb
