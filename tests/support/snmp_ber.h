// Minimal SNMPv1 message coding for test peers (header-only): builds a GET
// or a response, and parses a request with a position and an end. Written
// from the BER rules, independent of net-snmp, so it can check it.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zqtest::ber {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t INTEGER = 0x02, OCTET_STRING = 0x04, NUL = 0x05, OID = 0x06,
		  SEQUENCE = 0x30, COUNTER32 = 0x41, GET = 0xA0, GETNEXT = 0xA1,
		  RESPONSE = 0xA2, SET = 0xA3;

// Lengths below 128 take one octet. Longer ones take an octet with the top bit set and the number
// of length octets, then the length itself, so 300 becomes 82 01 2C.
inline void put_len(Bytes &out, size_t n)
{
	if (n < 0x80) {
		out.push_back((uint8_t)n);
		return;
	}
	Bytes b;
	// Each round puts the next higher octet in front, which leaves the most significant one first.
	// Here n is at least 128, so b cannot stay empty.
	for (; n; n >>= 8)
		b.insert(b.begin(), (uint8_t)n);
	out.push_back(0x80 | (uint8_t)b.size());
	out.insert(out.end(), b.begin(), b.end());
}

// The length precedes the content, so nested values have to be built from the inside out.
inline Bytes tlv(uint8_t tag, const Bytes &v)
{
	Bytes out{tag};
	put_len(out, v.size());
	out.insert(out.end(), v.begin(), v.end());
	return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Two's complement, shortest form.
inline Bytes integer(int64_t v, uint8_t tag = INTEGER)
{
	Bytes b;
	for (int i = 7; i >= 0; i--)
		b.push_back((uint8_t)(v >> (8 * i)));
	// A leading octet is dropped only while the next one carries the same sign bit: 258 shrinks to
	// 01 02 and -1 to FF, but 128 keeps 00 80. The size test leaves one octet for zero.
	while (b.size() > 1 && ((b[0] == 0 && !(b[1] & 0x80)) || (b[0] == 0xFF && (b[1] & 0x80))))
		b.erase(b.begin());
	return tlv(tag, b);
}

// Unsigned application types (Counter32, Gauge32, ...).
inline Bytes unsigned_value(uint32_t v, uint8_t tag)
{
	Bytes b;
	for (int i = 3; i >= 0; i--)
		b.push_back((uint8_t)(v >> (8 * i)));
	while (b.size() > 1 && b[0] == 0 && !(b[1] & 0x80))
		b.erase(b.begin());
	// Only a value with bit 31 set still begins with a high bit here. The added zero keeps it from
	// reading as negative, so 0x80000000 takes five octets.
	if (b[0] & 0x80)
		b.insert(b.begin(), 0);
	return tlv(tag, b);
}

inline Bytes octets(const std::string &s) { return tlv(OCTET_STRING, Bytes(s.begin(), s.end())); }

inline std::vector<uint32_t> parse_dotted(const std::string &text)
{
	std::vector<uint32_t> out;
	// Without dropping the leading dot, the first part would be empty and std::stoul would throw.
	std::stringstream ss(text[0] == '.' ? text.substr(1) : text);
	std::string part;
	while (std::getline(ss, part, '.'))
		out.push_back((uint32_t)std::stoul(part));
	return out;
}

inline Bytes oid(const std::string &dotted)
{
	auto c = parse_dotted(dotted);
	Bytes b;
	// The first two arcs share one octet: 1.3 gives 43. With fewer than two arcs the content stays
	// empty.
	if (c.size() >= 2)
		b.push_back((uint8_t)(c[0] * 40 + c[1]));
	for (size_t i = 2; i < c.size(); i++) {
		Bytes enc;
		uint32_t v = c[i];
		// The last group of seven bits has a clear top bit, and those put before it have it set:
		// 300 becomes 82 2C. An arc of zero still yields one octet.
		enc.insert(enc.begin(), v & 0x7F);
		for (v >>= 7; v; v >>= 7)
			enc.insert(enc.begin(), 0x80 | (v & 0x7F));
		b.insert(b.end(), enc.begin(), enc.end());
	}
	return tlv(OID, b);
}

// The defaults, a NUL type with no content, are what a GET carries for each object.
struct VarBind {
	std::string oid;   // dotted, no leading dot
	uint8_t type = NUL;
	Bytes value;       // the value's content octets
};

inline Bytes message(const std::string &community, uint8_t pdu_type, int32_t request_id,
		     int error_status, int error_index, const std::vector<VarBind> &binds)
{
	Bytes list;
	for (auto &vb : binds) {
		Bytes one = cat({oid(vb.oid), tlv(vb.type, vb.value)});
		auto s = tlv(SEQUENCE, one);
		list.insert(list.end(), s.begin(), s.end());
	}
	Bytes pdu = cat({integer(request_id), integer(error_status), integer(error_index),
			 tlv(SEQUENCE, list)});
	// The leading integer is the version field, where 0 stands for SNMPv1.
	return tlv(SEQUENCE, cat({integer(0), octets(community), tlv(pdu_type, pdu)}));
}

// A cursor over octets it does not own, so the buffer must outlive it. Nesting is read by making
// another Reader over the content that next() returned. Once ok is false, further calls fail too.
struct Reader {
	const uint8_t *p, *end;
	bool ok = true;

	// One TLV: its tag and content; ok becomes false when it overruns.
	bool next(uint8_t &tag, const uint8_t *&content, size_t &len)
	{
		if (!ok || end - p < 2)
			return ok = false;
		tag = *p++;
		size_t n = *p++;
		if (n & 0x80) {
			int k = n & 0x7F;
			// The indefinite form (k of 0) and lengths of more than four octets are refused, which
			// keeps n within 32 bits.
			if (k == 0 || k > 4 || end - p < k)
				return ok = false;
			n = 0;
			while (k--)
				n = (n << 8) | *p++;
		}
		// Comparing with the octets left avoids forming a pointer beyond the buffer.
		if ((size_t)(end - p) < n)
			return ok = false;
		content = p;
		len = n;
		p += n;
		return true;
	}
};

// Empty content and content over eight octets give 0, which a caller cannot tell from a real zero.
inline int64_t decode_int(const uint8_t *c, size_t len)
{
	if (len == 0 || len > 8)
		return 0;
	// Starting from all ones extends the sign of a short negative value: FF 7F gives -129.
	int64_t v = (c[0] & 0x80) ? -1 : 0;
	for (size_t i = 0; i < len; i++)
		v = (v << 8) | c[i];
	return v;
}

inline std::string decode_oid(const uint8_t *c, size_t len)
{
	if (len == 0)
		return "";
	std::string s = std::to_string(c[0] / 40) + "." + std::to_string(c[0] % 40);
	uint64_t v = 0;
	for (size_t i = 1; i < len; i++) {
		v = (v << 7) | (c[i] & 0x7F);
		// A clear top bit ends an arc, so 82 2C gives 2 * 128 + 44 = 300. An arc cut off by the
		// end of the content is not appended.
		if (!(c[i] & 0x80)) {
			s += "." + std::to_string(v);
			v = 0;
		}
	}
	return s;
}

struct Message {
	int64_t version = -1;
	std::string community;
	uint8_t pdu_type = 0;
	int64_t request_id = 0, error_status = 0, error_index = 0;
	std::vector<VarBind> binds;
};

// A missing or wrongly tagged part gives nullopt. The PDU tag is stored unchecked, and octets
// after the outer sequence are ignored.
inline std::optional<Message> parse(const uint8_t *data, size_t size)
{
	Message m;
	Reader top{data, data + size};
	uint8_t tag;
	const uint8_t *c;
	size_t len;
	if (!top.next(tag, c, len) || tag != SEQUENCE)
		return std::nullopt;
	Reader r{c, c + len};
	if (!r.next(tag, c, len) || tag != INTEGER)
		return std::nullopt;
	m.version = decode_int(c, len);
	if (!r.next(tag, c, len) || tag != OCTET_STRING)
		return std::nullopt;
	m.community.assign((const char *)c, len);
	if (!r.next(tag, c, len))
		return std::nullopt;
	m.pdu_type = tag;
	Reader pdu{c, c + len};
	// The order of these pointers is the order of the three integers in the PDU.
	int64_t *fields[] = {&m.request_id, &m.error_status, &m.error_index};
	for (auto *f : fields) {
		if (!pdu.next(tag, c, len) || tag != INTEGER)
			return std::nullopt;
		*f = decode_int(c, len);
	}
	if (!pdu.next(tag, c, len) || tag != SEQUENCE)
		return std::nullopt;
	Reader list{c, c + len};
	// An empty list is accepted and leaves binds empty.
	while (list.p < list.end) {
		if (!list.next(tag, c, len) || tag != SEQUENCE)
			return std::nullopt;
		Reader vb{c, c + len};
		VarBind b;
		if (!vb.next(tag, c, len) || tag != OID)
			return std::nullopt;
		b.oid = decode_oid(c, len);
		if (!vb.next(tag, c, len))
			return std::nullopt;
		b.type = tag;
		// The content is copied, so the Message does not depend on data after the return.
		b.value.assign(c, c + len);
		m.binds.push_back(b);
	}
	return m;
}

} // namespace zqtest::ber
