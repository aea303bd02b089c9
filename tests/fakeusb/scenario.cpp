/*
 * fakeusb scenarios: the builders of device descriptions and the parser
 * of the scenario text format described in fakeusb.h.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "fakeusb_internal.h"

namespace fakeusb {
namespace {

// One unit more would need a length of 2 + 2 * 127 = 256, which a single byte cannot hold.
constexpr size_t MAX_STRING_UNITS = 126; // bLength 254, the most that fits

// Turns UTF-8 into UTF-16 units without ever failing: a byte that does not begin a complete
// sequence becomes a unit of its own. ASCII takes that same path, as it has no continuation bytes.
std::vector<uint16_t> utf16_of(std::string_view s)
{
	std::vector<uint16_t> out;
	size_t i = 0;
	while (i < s.size()) {
		unsigned char c = (unsigned char)s[i];
		// Counts the continuation bytes that the lead byte asks for. Bytes 0x80 to 0xC1 cannot
		// begin a sequence and get 0.
		int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
		if (c >= 0xF5)
			extra = 0;
		uint32_t cp = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : c & 0x1F;
		bool ok = extra > 0 && i + extra < s.size();
		if (ok)
			for (int k = 1; k <= extra; k++) {
				unsigned char cc = (unsigned char)s[i + k];
				if ((cc & 0xC0) != 0x80) {
					ok = false;
					break;
				}
				// Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
				cp = (cp << 6) | (cc & 0x3F);
			}
		if (!ok) { // not UTF-8: the byte stands for itself
			out.push_back(c);
			// Moves on by one byte only, so the bytes after a bad lead byte are looked at again in
			// their own right.
			i++;
			continue;
		}
		i += extra + 1;
		if (cp >= 0x10000) {
			// Code points past 0xFFFF take a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
			// gives 0xD83D and 0xDE00.
			cp -= 0x10000;
			out.push_back((uint16_t)(0xD800 | (cp >> 10)));
			out.push_back((uint16_t)(0xDC00 | (cp & 0x3FF)));
		} else {
			out.push_back((uint16_t)cp);
		}
	}
	return out;
}

// Builds the whole descriptor: total length, type, then each unit low byte first. Units past the
// limit are dropped, and an empty list leaves just the two header bytes.
string_reply descriptor_of(const std::vector<uint16_t> &u)
{
	size_t n = std::min(u.size(), MAX_STRING_UNITS);
	string_reply r;
	r.bytes.push_back((uint8_t)(2 + 2 * n));
	r.bytes.push_back(LIBUSB_DT_STRING);
	for (size_t i = 0; i < n; i++) {
		r.bytes.push_back((uint8_t)(u[i] & 0xff));
		r.bytes.push_back((uint8_t)(u[i] >> 8));
	}
	return r;
}

interface bulk_interface(uint8_t cls, uint8_t subclass, uint8_t protocol)
{
	interface in;
	in.altsettings.push_back(make_altsetting(cls, subclass, protocol,
						 {make_endpoint(0x01), make_endpoint(0x81)}));
	return in;
}

std::map<std::string, scenario_keyword> &extra_keywords()
{
	// Created on first use, so keywords can be registered from static initializers in any order.
	// It is never deleted, so it also outlives the destructors that run at exit.
	static auto *m = new std::map<std::string, scenario_keyword>;
	return *m;
}

/* ---- the text format ---------------------------------------------- */

struct token {
	std::string text;
	// Keeps text apart from bare words: a quoted "12" is not accepted as a number, nor a quoted
	// word as a keyword.
	bool quoted = false;
};

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Appends the words of one line to out and returns an empty string, or returns the error message.
// A # starts a comment only outside quotes, and \r counts as a blank so that files with CRLF line
// ends parse too.
std::string tokenize(std::string_view line, std::vector<token> &out)
{
	size_t i = 0;
	while (i < line.size()) {
		char c = line[i];
		if (c == ' ' || c == '\t' || c == '\r') {
			i++;
		} else if (c == '#') {
			break;
		} else if (c == '"') {
			token t{"", true};
			i++;
			for (;;) {
				if (i >= line.size())
					return "unterminated text";
				c = line[i++];
				if (c == '"')
					break;
				if (c != '\\') {
					t.text += c;
					continue;
				}
				if (i >= line.size())
					return "unterminated text";
				c = line[i++];
				switch (c) {
				case 'n': t.text += '\n'; break;
				case 'r': t.text += '\r'; break;
				case 't': t.text += '\t'; break;
				case '"': t.text += '"'; break;
				case '\\': t.text += '\\'; break;
				case 'x': {
					// Takes exactly two digits, so \x41B is the character 0x41 followed by a B.
					// The bounds checks turn an escape cut off by the end of the line into an
					// error.
					int hi = i < line.size() ? hex_digit(line[i]) : -1;
					int lo = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
					if (hi < 0 || lo < 0)
						return "\\x needs two hex digits";
					t.text += (char)(hi * 16 + lo);
					i += 2;
					break;
				}
				default:
					return std::string("unknown escape \\") + c;
				}
			}
			out.push_back(t);
		} else {
			token t;
			// A quote or # also ends a bare word, so ab"cd" gives two tokens. The first character
			// is none of these, so the loop takes at least one and the outer loop moves on.
			while (i < line.size() && line[i] != ' ' && line[i] != '\t' &&
			       line[i] != '\r' && line[i] != '"' && line[i] != '#')
				t.text += line[i++];
			out.push_back(t);
		}
	}
	return "";
}

// One control statement: the request to look for and what to answer. The length in match plays no
// part in the comparison.
struct canned_control {
	control_request match;
	enum { reply, stall, error } kind = stall;
	std::vector<uint8_t> bytes;
	int err = 0;
};

// Takes one tokenized line at a time through statement(). The device being described lives in
// dev_, with its control answers in canned_, until finish_device() joins the two and moves the
// result to devices. Methods that return a string use an empty one for success.
class parser {
public:
	std::vector<device> devices;
	int init_error = 0;
	int list_error = 0;

	std::string statement(const std::vector<token> &t);
	void finish_device();

private:
	std::optional<device> dev_;
	std::vector<canned_control> canned_;
	// Points into dev_ at the newest config, interface and alt setting. Growing one of those
	// vectors can move its elements, so the pointers must be taken again after each addition.
	scenario_cursor cur_;

	std::string number(const token &t, long lo, long hi, long *v)
	{
		if (t.quoted || !parse_number(t.text, v))
			return "not a number: " + t.text;
		if (*v < lo || *v > hi)
			return "out of range: " + t.text;
		return "";
	}
	// The limits count the keyword itself, so need(t, 2, 2) asks for one argument.
	std::string need(const std::vector<token> &t, size_t lo, size_t hi)
	{
		if (t.size() < lo || t.size() > hi)
			return t[0].text + ": wrong number of words";
		return "";
	}
	std::string string_statement(const std::vector<token> &t);
	std::string control_statement(const std::vector<token> &t);
	void start_config();
	void start_interface();
};

// Leaves the calling method with the message if expr gives one. The do/while makes the macro a
// single statement, so it also works in an if without braces.
#define TRY(expr)                                   \
	do {                                        \
		std::string e_ = (expr);            \
		if (!e_.empty())                    \
			return e_;                  \
	} while (0)

// Does nothing when no device is open, so it can be called ahead of each new device and once more
// at the end of the text.
void parser::finish_device()
{
	if (!dev_)
		return;
	if (!canned_.empty()) {
		// The callback outlives the parser, so it shares ownership of the table instead of
		// pointing at canned_. Copies of the callback use the same table.
		auto table = std::make_shared<std::vector<canned_control>>(std::move(canned_));
		dev_->control = [table](const control_request &rq, unsigned char *data) {
			// The first match wins, so the earlier of two statements for the same request counts.
			for (const auto &c : *table) {
				if (c.match.request_type != rq.request_type ||
				    c.match.request != rq.request ||
				    c.match.value != rq.value || c.match.index != rq.index)
					continue;
				if (c.kind == canned_control::stall)
					return (int)LIBUSB_ERROR_PIPE;
				if (c.kind == canned_control::error)
					return c.err;
				if (!(rq.request_type & LIBUSB_ENDPOINT_IN))
					return (int)rq.length; // OUT: accepted
				// A reply is cut to what the host asked for: 10 canned bytes and a length of 4
				// copy and return 4.
				size_t n = std::min<size_t>(rq.length, c.bytes.size());
				if (n && data)
					memcpy(data, c.bytes.data(), n);
				return (int)n;
			}
			// Once a device has at least one canned answer, requests that match none of them
			// stall.
			return (int)LIBUSB_ERROR_PIPE;
		};
	}
	// A moved-from vector has no guaranteed contents, so it is cleared before the next device
	// collects its own answers.
	canned_.clear();
	devices.push_back(std::move(*dev_));
	dev_.reset();
	cur_ = {};
}

void parser::start_config()
{
	dev_->configs.emplace_back();
	cur_.cfg = &dev_->configs.back();
	// The old interface and alt belong to the previous config. Clearing them makes a following alt
	// open a new interface here.
	cur_.intf = nullptr;
	cur_.alt = nullptr;
}

void parser::start_interface()
{
	if (!cur_.cfg)
		start_config();
	cur_.cfg->interfaces.emplace_back();
	cur_.intf = &cur_.cfg->interfaces.back();
	cur_.alt = nullptr;
}

std::string parser::string_statement(const std::vector<token> &t)
{
	long idx, v;
	TRY(need(t, 3, 1000));
	TRY(number(t[1], 0, 255, &idx));
	// Creates the entry on first mention and keeps it afterwards, so several statements can build
	// up one string, such as its text first and then a number of zero replies.
	string_reply &r = dev_->strings[(uint8_t)idx];
	if (t[2].quoted) {
		TRY(need(t, 3, 3));
		r.bytes = text(t[2].text).bytes;
		return "";
	}
	const std::string &kind = t[2].text;
	if (kind == "units") {
		std::vector<uint16_t> u;
		for (size_t i = 3; i < t.size(); i++) {
			TRY(number(t[i], 0, 0xFFFF, &v));
			u.push_back((uint16_t)v);
		}
		// Too many units are an error here, while quoted text is silently cut by descriptor_of().
		if (u.size() > MAX_STRING_UNITS)
			return "string: more than 126 units";
		r.bytes = descriptor_of(u).bytes;
	} else if (kind == "bytes") {
		// The words are the complete reply, header included. Nothing is added or checked, so
		// malformed descriptors can be described.
		r.bytes.clear();
		for (size_t i = 3; i < t.size(); i++) {
			TRY(number(t[i], 0, 255, &v));
			r.bytes.push_back((uint8_t)v);
		}
	} else if (kind == "zero") {
		TRY(need(t, 4, 4));
		TRY(number(t[3], 0, 1000000, &v));
		r.zero_replies = (int)v;
	} else if (kind == "error") {
		TRY(need(t, 4, 4));
		TRY(number(t[3], -99, -1, &v));
		r.error = (int)v;
	} else {
		return "string: unknown kind " + kind;
	}
	return "";
}

std::string parser::control_statement(const std::vector<token> &t)
{
	long ty, rq, va, ix, v;
	TRY(need(t, 6, 1000));
	TRY(number(t[1], 0, 255, &ty));
	TRY(number(t[2], 0, 255, &rq));
	TRY(number(t[3], 0, 0xFFFF, &va));
	TRY(number(t[4], 0, 0xFFFF, &ix));
	canned_control c;
	c.match = {(uint8_t)ty, (uint8_t)rq, (uint16_t)va, (uint16_t)ix, 0, 0};
	const std::string &kind = t[5].text;
	if (kind == "reply") {
		c.kind = canned_control::reply;
		// No words after reply is allowed and gives an answer of zero bytes.
		for (size_t i = 6; i < t.size(); i++) {
			TRY(number(t[i], 0, 255, &v));
			c.bytes.push_back((uint8_t)v);
		}
	} else if (kind == "stall") {
		TRY(need(t, 6, 6));
		c.kind = canned_control::stall;
	} else if (kind == "error") {
		TRY(need(t, 7, 7));
		TRY(number(t[6], -99, -1, &v));
		c.kind = canned_control::error;
		c.err = (int)v;
	} else {
		return "control: expected reply, stall or error";
	}
	canned_.push_back(c);
	return "";
}

// Runs one statement. The caller must pass at least one token, since t[0] is read unchecked.
// Bus-wide keywords come before the test for an open device, and added keywords are tried after
// the built-in ones.
std::string parser::statement(const std::vector<token> &t)
{
	const std::string &kw = t[0].text;
	long a, b, c, d;
	if (t[0].quoted)
		return "a statement begins with a keyword";

	if (kw == "device") {
		TRY(need(t, 5, 5));
		TRY(number(t[1], 0, 255, &a));
		TRY(number(t[2], 0, 255, &b));
		TRY(number(t[3], 0, 0xFFFF, &c));
		TRY(number(t[4], 0, 0xFFFF, &d));
		// The previous device must be stored before emplace() replaces it.
		finish_device();
		dev_.emplace();
		dev_->bus = (uint8_t)a;
		dev_->address = (uint8_t)b;
		dev_->vendor = (uint16_t)c;
		dev_->product = (uint16_t)d;
		cur_ = {};
		cur_.dev = &*dev_;
		return "";
	}
	// These apply to the bus and not to a device, so they may stand anywhere. The value 0 means no
	// error.
	if (kw == "init-error" || kw == "list-error") {
		TRY(need(t, 2, 2));
		TRY(number(t[1], -99, 0, &a));
		(kw == "init-error" ? init_error : list_error) = (int)a;
		return "";
	}
	// An added keyword may stand before the first device, so it is looked up before the check for
	// one.
	auto extra = extra_keywords().find(kw);
	if (!dev_ && extra == extra_keywords().end())
		return kw + ": no device started";

	if (kw == "manufacturer" || kw == "product" || kw == "serial") {
		TRY(need(t, 2, 2));
		if (!t[1].quoted)
			return kw + ": expected text in double quotes";
		uint8_t idx = kw == "manufacturer" ? 1 : kw == "product" ? 2 : 3;
		(kw == "manufacturer" ? dev_->i_manufacturer
		 : kw == "product"    ? dev_->i_product
				      : dev_->i_serial) = idx;
		dev_->strings[idx].bytes = text(t[1].text).bytes;
		return "";
	}
	// Changes only the index in the device descriptor and leaves strings alone, so it can point to
	// an entry that was never defined.
	if (kw == "index") {
		TRY(need(t, 3, 3));
		TRY(number(t[2], 0, 255, &a));
		const std::string &which = t[1].text;
		if (which == "manufacturer")
			dev_->i_manufacturer = (uint8_t)a;
		else if (which == "product")
			dev_->i_product = (uint8_t)a;
		else if (which == "serial")
			dev_->i_serial = (uint8_t)a;
		else
			return "index: expected manufacturer, product or serial";
		return "";
	}
	if (kw == "string")
		return string_statement(t);
	if (kw == "control")
		return control_statement(t);
	if (kw == "open-error") {
		TRY(need(t, 2, 2));
		TRY(number(t[1], -99, 0, &a));
		dev_->open_error = (int)a;
		return "";
	}
	if (kw == "config") {
		TRY(need(t, 1, 2));
		start_config();
		if (t.size() == 2) {
			TRY(number(t[1], 0, 255, &a));
			cur_.cfg->value = (int)a;
		}
		return "";
	}
	if (kw == "config-error") {
		TRY(need(t, 2, 2));
		TRY(number(t[1], -99, -1, &a));
		if (!cur_.cfg)
			return "config-error: no config started";
		cur_.cfg->read_error = (int)a;
		return "";
	}
	if (kw == "interface") {
		TRY(need(t, 1, 2));
		start_interface();
		if (t.size() == 2) {
			TRY(number(t[1], 0, 255, &a));
			cur_.intf->number = (int)a;
		}
		return "";
	}
	if (kw == "alt") {
		TRY(need(t, 4, 5));
		TRY(number(t[1], 0, 255, &a));
		TRY(number(t[2], 0, 255, &b));
		TRY(number(t[3], 0, 255, &c));
		// An alt without an interface line opens one, and through start_interface() a config too
		// if there is none.
		if (!cur_.intf)
			start_interface();
		altsetting al;
		al.cls = (uint8_t)a;
		al.subclass = (uint8_t)b;
		al.protocol = (uint8_t)c;
		if (t.size() == 5) {
			TRY(number(t[4], 0, 255, &d));
			al.number = (int)d;
		}
		cur_.intf->altsettings.push_back(al);
		// Taken after the push, as push_back may have moved the earlier alt settings.
		cur_.alt = &cur_.intf->altsettings.back();
		return "";
	}
	if (kw == "endpoint") {
		TRY(need(t, 4, 4));
		TRY(number(t[1], 0, 255, &a));
		TRY(number(t[2], 0, 255, &b));
		TRY(number(t[3], 0, 0xFFFF, &c));
		if (!cur_.alt)
			return "endpoint: no alt started";
		cur_.alt->endpoints.push_back(
			make_endpoint((uint8_t)a, (uint8_t)b, (uint16_t)c));
		return "";
	}
	if (kw == "printer") {
		TRY(need(t, 1, 1));
		if (!cur_.cfg)
			start_config();
		cur_.cfg->interfaces.push_back(bulk_interface(7, 1, 2));
		// Leaves the cursor on the new alt setting, so endpoint lines that follow add to the pair
		// it already has.
		cur_.intf = &cur_.cfg->interfaces.back();
		cur_.alt = &cur_.intf->altsettings.back();
		return "";
	}
	if (extra != extra_keywords().end()) {
		// The handler gets plain strings, keyword first, and can no longer tell quoted words from
		// bare ones. What it returns is treated like any other statement error.
		std::vector<std::string> words;
		for (const auto &w : t)
			words.push_back(w.text);
		return extra->second(cur_, words);
	}
	return "unknown keyword " + kw;
}

} // namespace

endpoint make_endpoint(uint8_t address, uint8_t attributes,
		       uint16_t max_packet_size, uint8_t interval)
{
	endpoint e;
	e.address = address;
	e.attributes = attributes;
	e.max_packet_size = max_packet_size;
	e.interval = interval;
	return e;
}

altsetting make_altsetting(uint8_t cls, uint8_t subclass, uint8_t protocol,
			   std::vector<endpoint> endpoints, int number)
{
	altsetting a;
	a.cls = cls;
	a.subclass = subclass;
	a.protocol = protocol;
	a.endpoints = std::move(endpoints);
	a.number = number;
	return a;
}

string_reply text(std::string_view utf8)
{
	return descriptor_of(utf16_of(utf8));
}

string_reply units(std::initializer_list<uint16_t> u)
{
	return descriptor_of(std::vector<uint16_t>(u));
}

string_reply raw(std::vector<uint8_t> bytes)
{
	string_reply r;
	r.bytes = std::move(bytes);
	return r;
}

// Replaces entries 1 to 3 completely, unlike the text statements, which set only the bytes of an
// entry.
device &device::with_strings(std::string_view manufacturer,
			     std::string_view product_name,
			     std::string_view serial)
{
	i_manufacturer = 1;
	i_product = 2;
	i_serial = 3;
	strings[1] = text(manufacturer);
	strings[2] = text(product_name);
	strings[3] = text(serial);
	return *this;
}

device &device::with_interface(uint8_t cls, uint8_t subclass, uint8_t protocol)
{
	// Interfaces go to the first config, which is created if the device has none yet.
	if (configs.empty())
		configs.emplace_back();
	configs.front().interfaces.push_back(bulk_interface(cls, subclass, protocol));
	return *this;
}

device printer(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
	       std::string_view manufacturer, std::string_view product_name,
	       std::string_view serial)
{
	device d;
	d.bus = bus;
	d.address = address;
	d.vendor = vendor;
	d.product = product;
	d.with_strings(manufacturer, product_name, serial);
	d.with_interface(7, 1, 2);
	return d;
}

// Accepts a whole word as a number, with 0x for hex, and leaves *value alone when it returns
// false.
bool parse_number(const std::string &word, long *value)
{
	if (word.empty())
		return false;
	const char *s = word.c_str();
	char *end = nullptr;
	errno = 0;
	long v = strtol(s, &end, 0);
	// Overflow sets errno, and trailing characters leave end short of the terminator, as in 12ab,
	// where it stops at the a.
	if (errno || *end || end == s)
		return false;
	// strtol's base 0 takes a leading 0 as octal; the format has none
	size_t digits = (s[0] == '-' || s[0] == '+') ? 1 : 0;
	if (word.size() > digits + 1 && word[digits] == '0' &&
	    word[digits + 1] != 'x' && word[digits + 1] != 'X')
		v = strtol(s, &end, 10);
	*value = v;
	return true;
}

void add_scenario_keyword(const std::string &keyword, scenario_keyword fn)
{
	auto g = lock();
	extra_keywords()[keyword] = std::move(fn);
}

// Devices and bus errors are held back until the whole text has parsed, so a bad line adds none of
// the parsed devices to the bus.
bool load_scenario(std::string_view text, std::string *error)
{
	parser p;
	int line_no = 0;
	size_t pos = 0;
	while (pos <= text.size()) {
		size_t nl = text.find('\n', pos);
		std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
		// Going one past the size ends the loop after a last line without a newline. The text
		// "a\n" is read as two lines, the second one empty.
		pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
		line_no++;
		std::vector<token> toks;
		std::string e = tokenize(line, toks);
		// Blank and comment lines give no tokens and are skipped, which keeps the promise that
		// statement() gets at least one.
		if (e.empty() && !toks.empty())
			e = p.statement(toks);
		if (!e.empty()) {
			if (error)
				*error = "line " + std::to_string(line_no) + ": " + e;
			return false;
		}
	}
	// The last device has no following device line to close it.
	p.finish_device();
	for (auto &d : p.devices)
		add_device(std::move(d));
	if (p.init_error)
		set_init_error(p.init_error);
	if (p.list_error)
		set_list_error(p.list_error);
	return true;
}

bool load_scenario_file(const std::string &path, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		if (error)
			*error = path + ": cannot be read";
		return false;
	}
	std::stringstream ss;
	ss << in.rdbuf();
	if (!load_scenario(ss.str(), error)) {
		if (error)
			*error = path + ": " + *error;
		return false;
	}
	return true;
}

} // namespace fakeusb
