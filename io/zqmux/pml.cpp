/*
 * SNMP access and PML: the one SNMPv1 GET primitive (GetSnmp), PML OID
 * conversions, and the API's PML get and set, which go over SNMP for
 * network URIs and as one PML request/reply packet exchange on a channel
 * the caller opened for every other device.
 *
 * net-snmp is used through its single-session API, which keeps no shared
 * session list, so requests may run on several threads at once; every
 * request opens its own session and closes it, and releases every PDU,
 * through the owners below. The library is set up once per process.
 */
#define ZQ_LOG_SOURCE "io/zqmux/pml"

#include "netd.h"
#include "pml.h"
#include "snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "zq_log.h"

namespace {

constexpr std::array<int, 5> snmp_error_table = {
	PML_RESULT_OK,             // noError
	PML_RESULT_TOO_BIG,        // tooBig
	PML_RESULT_NO_SUCH_OBJECT, // noSuchName
	PML_RESULT_BAD_VALUE,      // badValue
	PML_RESULT_READ_ONLY,      // readOnly
};

// Closes a net-snmp single session (its opaque handle).
class session_owner {
public:
	explicit session_owner(void *s) : s_(s) {}
	~session_owner()
	{
		if (s_)
			snmp_sess_close(s_);
	}
	session_owner(const session_owner &) = delete;
	session_owner &operator=(const session_owner &) = delete;
	void *get() const { return s_; }

private:
	void *s_;
};

// Frees a PDU unless it was handed to net-snmp.
class pdu_owner {
public:
	explicit pdu_owner(netsnmp_pdu *p = nullptr) : p_(p) {}
	~pdu_owner()
	{
		if (p_)
			snmp_free_pdu(p_);
	}
	pdu_owner(const pdu_owner &) = delete;
	pdu_owner &operator=(const pdu_owner &) = delete;
	netsnmp_pdu *get() const { return p_; }
	netsnmp_pdu **out() { return &p_; }
	// The request belongs to net-snmp from snmp_sess_synch_response on.
	netsnmp_pdu *release() { return std::exchange(p_, nullptr); }

private:
	netsnmp_pdu *p_;
};

// Sets net-snmp up once, before any session: its set-up is not safe to
// run on two threads. The library parses numeric OIDs only, so no MIB
// module is asked for and, unless the caller's environment names MIBs or
// their directories, no MIB directory is searched: the first request is
// as quick as the command-line tools and nothing is written about MIBs.
// Done through net-snmp's own settings; the environment is the caller's.
void snmp_library_init()
{
	static std::once_flag once;
	std::call_once(once, [] {
		if (!getenv("MIBS") && !getenv("MIBDIRS"))
			netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIBDIRS, "");
		// An empty module list (":" holds only empty names), taken
		// like a "mibs" line of snmp.conf.
		char no_mibs[] = "mibs :";
		netsnmp_config_remember(no_mibs);
		init_snmp("snmpapp");
	});
}

// Opens an SNMPv1 session to ip with the community of port; retries and
// timeout < 0 keep the library's defaults.
void *open_session(const char *ip, int port, int retries, long timeout_usec)
{
	snmp_library_init();
	netsnmp_session session;
	snmp_sess_init(&session);
	session.version = SNMP_VERSION_1;
	session.peername = const_cast<char *>(ip);
	session.community = (u_char *)const_cast<char *>(snmp_communities[port]);
	session.community_len = strlen(snmp_communities[port]);
	if (retries >= 0) {
		session.retries = retries;
		session.timeout = timeout_usec;
	}
	return snmp_sess_open(&session);
}

bool is_network_uri(const char *uri)
{
	return strcasestr(uri, "net/") != nullptr;
}

// The PML functions read "port=" in exact case, 1 when absent.
int device_port_of(const char *uri)
{
	const char *p = uri_param(uri, "port=", true);
	if (!p)
		return 1;
	long v = strtol(p, nullptr, 10);
	return (int)std::clamp<long>(v, INT32_MIN, INT32_MAX);
}

// Converts oid for a channel request; false (logged) when it does not fit
// the one-byte length.
bool channel_oid(const char *oid, unsigned char *buf, int *len, const char *who)
{
	*len = SnmpToPml(oid, buf);
	if (*len > PML_OID_MAX) {
		ZQ_LOG(LOG_ERR, "%s invalid oid length=%d max=%d oid=%s\n", who, *len,
		       PML_OID_MAX, oid);
		return false;
	}
	return true;
}

// A reply is used only as far as the bytes that came: needing byte `need`
// (an offset) of a reply of `count` bytes fails when it is beyond them.
bool reply_has(int count, int need, const char *who)
{
	if (need < count)
		return true;
	ZQ_LOG(LOG_ERR, "%s failed short reply len=%d need=%d\n", who, count, need + 1);
	return false;
}

void copy_value_out(const unsigned char *value, int len, void *data, int size,
		    int ptype, int outcome, int *bytes_read, int *type, int *pml_result)
{
	int n = std::min(len, size);
	if (n > 0)
		memcpy(data, value, n);
	*bytes_read = n;
	*type = ptype;
	*pml_result = outcome;
	ZQ_LOG(LOG_INFO, "get_pml result len=%d datatype=%x pmlresult=%x\n", n, ptype, outcome);
	log_hex_dump(data, n);
}

} // namespace

int snmp_error_to_pml(long status)
{
	if (status < 0 || status >= (long)snmp_error_table.size())
		return PML_RESULT_ERROR;
	return snmp_error_table[status];
}

bool snmp_value_to_pml(const variable_list *vars, void *buf, unsigned size, int *type,
		       unsigned *count)
{
	unsigned char *out = static_cast<unsigned char *>(buf);
	*count = 0;
	switch (vars->type) {
	case ASN_OCTET_STR:
		*type = PML_TYPE_STRING;
		*count = std::min<size_t>(size, vars->val_len);
		if (*count)
			memcpy(out, vars->val.string, *count);
		return true;
	case ASN_NULL:
		*type = PML_TYPE_NULL;
		return true;
	case ASN_INTEGER: {
		*type = PML_TYPE_INTEGER;
		uint32_t v = (uint32_t)*vars->val.integer;
		unsigned n = std::min(size, 4u);
		unsigned char be[4];
		for (unsigned i = 0; i < n; i++)
			be[i] = (unsigned char)(v >> (8 * (n - 1 - i)));
		unsigned skip = 0;
		while (skip < n && be[skip] == 0)
			skip++;
		*count = n - skip;
		memcpy(out, be + skip, *count);
		return true;
	}
	default:
		return false;
	}
}

unsigned GetSnmp(const char *ip, int port, const char *oid, void *buf, unsigned size,
		 int *type, int *pml_result, int *result)
{
	*result = ZQMUX_ERR_IO;
	*type = PML_TYPE_NULL;
	*pml_result = PML_RESULT_ERROR;

	if (!valid_device_port(port)) {
		ZQ_LOG(LOG_ERR, "invalid snmp device port=%d\n", port);
		return 0;
	}
	// net-snmp sends an empty peer name to this host's own agent, which is
	// no device: an empty address opens no session.
	if (ip[0] == 0)
		return 0;
	session_owner ss(open_session(ip, port, 2, 1000000));
	if (!ss.get())
		return 0;

	pdu_owner request(snmp_pdu_create(SNMP_MSG_GET));
	::oid name[MAX_OID_LEN];
	size_t name_len = MAX_OID_LEN;
	if (!read_objid(oid, name, &name_len))
		return 0;
	snmp_add_null_var(request.get(), name, name_len);

	pdu_owner response;
	if (snmp_sess_synch_response(ss.get(), request.release(), response.out()) != STAT_SUCCESS)
		return 0;

	netsnmp_pdu *r = response.get();
	if (r->errstat != SNMP_ERR_NOERROR) {
		*pml_result = snmp_error_to_pml(r->errstat);
		*result = ZQMUX_OK;
		return 0;
	}
	netsnmp_variable_list *vars = r->variables;
	if (!vars) {
		ZQ_LOG(LOG_ERR, "unable to GetSnmp: no variable in response\n");
		return 0;
	}

	unsigned count = 0;
	if (!snmp_value_to_pml(vars, buf, size, type, &count)) {
		ZQ_LOG(LOG_ERR, "unable to GetSnmp: data type=%d\n", vars->type);
		return 0;
	}
	*pml_result = PML_RESULT_OK;
	*result = ZQMUX_OK;
	return count;
}

int pml_oid_text_to_bytes(const char *text, unsigned char *out)
{
	if (*text == 0)
		return 0;
	int count = 0;
	const char *p = text;
	for (;;) {
		char *end;
		long v = strtol(p, &end, 10);
		if (count == PML_OID_BYTES_MAX)
			return count; // read, but neither compared nor stored
		if (v > 128) {
			ZQ_LOG(LOG_ERR, "invalid oid size: oid=%s\n", text);
			return count;
		}
		out[count++] = (unsigned char)v;
		if (*end == 0)
			return count;
		p = end + 1; // the character that ended the number, whatever it is
	}
}

int SnmpToPml(const char *oid, unsigned char *out)
{
	// After a prefix comes one separator; nothing to convert when the
	// text ends at the prefix or right after it.
	auto tail = [](const char *rest) -> const char * {
		return *rest ? rest + 1 : rest;
	};
	size_t n = strlen(PML_OID_PREFIX);
	if (strncmp(oid, PML_OID_PREFIX, n) == 0) {
		int len = pml_oid_text_to_bytes(tail(oid + n), out);
		return std::max(len - 1, 0); // the last component is not counted
	}
	n = strlen(PRINTER_MIB_PREFIX);
	if (strncmp(oid, PRINTER_MIB_PREFIX, n) == 0) {
		out[0] = 0x02;
		return 1 + pml_oid_text_to_bytes(tail(oid + n), out + 1);
	}
	n = strlen(HOST_RESOURCES_MIB_PREFIX);
	if (strncmp(oid, HOST_RESOURCES_MIB_PREFIX, n) == 0) {
		out[0] = 0x03;
		return 1 + pml_oid_text_to_bytes(tail(oid + n), out + 1);
	}
	ZQ_LOG(LOG_ERR, "SnmpToPml failed snmp oid=%s\n", oid);
	return 0;
}

extern "C" {

ZQMUX_API int zqmux_get_pml(int dd, int cd, const char *oid, void *data, int size,
			    int *bytes_read, int *type, int *pml_result)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_get_pml() dd=%d cd=%d oid=%s data=%p size=%d\n",
	       getpid(), dd, cd, oid, data, size);

	if (size < 0) {
		ZQ_LOG(LOG_ERR, "GetPml invalid size=%d\n", size);
		return ZQMUX_ERR_IO;
	}
	zqmux_dstat_record ds;
	int ret = zqmux_dstat(dd, &ds);
	if (ret != ZQMUX_OK)
		return ret;

	if (is_network_uri(ds.uri)) {
		char address[TEXT_FIELD_SIZE];
		netd_address_from_uri(ds.uri, address, sizeof(address));
		int port = device_port_of(ds.uri);
		unsigned char answer[CHANNEL_BUFFER_SIZE];
		int t, o, r;
		unsigned n = GetSnmp(address, port, oid, answer, sizeof(answer), &t, &o, &r);
		if (r != ZQMUX_OK) {
			ZQ_LOG(LOG_ERR, "GetPml failed ret=%d\n", r);
			return r;
		}
		copy_value_out(answer, (int)n, data, size, t, o, bytes_read, type, pml_result);
		return ZQMUX_OK;
	}

	// The request and its reply share one buffer.
	unsigned char msg[CHANNEL_BUFFER_SIZE];
	unsigned char oidb[PML_OID_BUFFER_SIZE];
	int oid_len;
	if (!channel_oid(oid, oidb, &oid_len, "GetPml"))
		return ZQMUX_ERR_IO;
	msg[0] = PML_CMD_GET;
	msg[1] = PML_TYPE_OID;
	msg[2] = (unsigned char)oid_len;
	memcpy(msg + 3, oidb, oid_len);

	int count = 0;
	ret = zqmux_channel_write(dd, cd, msg, oid_len + 3, PML_EXCHANGE_TIMEOUT_SEC, &count);
	if (ret != ZQMUX_OK) {
		ZQ_LOG(LOG_ERR, "GetPml channel_write failed ret=%d\n", ret);
		return ret;
	}
	count = 0;
	ret = zqmux_channel_read(dd, cd, msg, sizeof(msg), PML_EXCHANGE_TIMEOUT_SEC, &count);
	if (ret != ZQMUX_OK || count == 0) {
		ZQ_LOG(LOG_ERR, "GetPml channel_read failed ret=%d len=%d\n", ret, count);
		return ZQMUX_ERR_IO;
	}

	if (!reply_has(count, 1, "GetPml"))
		return ZQMUX_ERR_IO;
	int reply = msg[0], outcome = msg[1];
	if (reply != PML_CMD_GET_REPLY && (outcome & 0x80)) {
		ZQ_LOG(LOG_ERR, "GetPml failed reply=%x outcome=%x\n", reply, outcome);
		log_hex_dump(msg + 2, count - 2);
		return ZQMUX_ERR_IO;
	}
	if (!reply_has(count, 2, "GetPml"))
		return ZQMUX_ERR_IO;
	int pos = msg[2] == PML_TYPE_REPLY_EXTRA ? 5 : 2;
	if (!reply_has(count, pos + 1, "GetPml"))
		return ZQMUX_ERR_IO;
	if (msg[pos] != PML_TYPE_OID) {
		ZQ_LOG(LOG_ERR, "GetPml failed data type=%x\n", msg[pos]);
		return ZQMUX_ERR_IO;
	}
	pos += 2 + msg[pos + 1]; // type byte, oid_len, the OID
	if (!reply_has(count, pos + 1, "GetPml"))
		return ZQMUX_ERR_IO;
	int datatype = msg[pos];
	int value_len = ((datatype & 3) << 8) | msg[pos + 1];
	pos += 2;
	if (value_len > 0 && !reply_has(count, pos + value_len - 1, "GetPml"))
		return ZQMUX_ERR_IO;
	copy_value_out(msg + pos, value_len, data, size, datatype & 0xFC, outcome, bytes_read,
		       type, pml_result);
	return ZQMUX_OK;
}

ZQMUX_API int zqmux_set_pml(int dd, int cd, const char *oid, int type, const void *data,
			    int size, int *pml_result)
{
	ZQ_LOG(LOG_INFO, "[%d] zqmux_set_pml() dd=%d cd=%d oid=%s type=%d data=%p size=%d\n",
	       getpid(), dd, cd, oid, type, data, size);

	if (size < 0) {
		ZQ_LOG(LOG_ERR, "SetPml invalid size=%d\n", size);
		return ZQMUX_ERR_IO;
	}
	zqmux_dstat_record ds;
	int ret = zqmux_dstat(dd, &ds);
	if (ret != ZQMUX_OK)
		return ret;
	const unsigned char *bytes = static_cast<const unsigned char *>(data);

	if (is_network_uri(ds.uri)) {
		char address[TEXT_FIELD_SIZE];
		netd_address_from_uri(ds.uri, address, sizeof(address));
		int port = device_port_of(ds.uri);
		if (!valid_device_port(port)) {
			ZQ_LOG(LOG_ERR, "invalid snmp device port=%d\n", port);
			ZQ_LOG(LOG_ERR, "SetPml failed ret=%d\n", ZQMUX_ERR_IO);
			return ZQMUX_ERR_IO;
		}
		session_owner ss(address[0] ? open_session(address, port, -1, -1) : nullptr);
		pdu_owner request(ss.get() ? snmp_pdu_create(SNMP_MSG_SET) : nullptr);
		::oid name[MAX_OID_LEN];
		size_t name_len = MAX_OID_LEN;
		if (!ss.get() || !read_objid(oid, name, &name_len)) {
			ZQ_LOG(LOG_ERR, "SetPml failed ret=%d\n", ZQMUX_ERR_IO);
			return ZQMUX_ERR_IO;
		}
		if (type == PML_TYPE_INT_ALT || type == PML_TYPE_INTEGER) {
			uint32_t v = 0;
			for (int i = 0; i < std::min(size, 4); i++)
				v = (v << 8) | bytes[i];
			int32_t value = (int32_t)v;
			snmp_pdu_add_variable(request.get(), name, name_len, ASN_INTEGER, &value,
					      sizeof(value));
		} else {
			snmp_pdu_add_variable(request.get(), name, name_len, ASN_OCTET_STR, data,
					      size);
		}
		pdu_owner response;
		if (snmp_sess_synch_response(ss.get(), request.release(), response.out()) !=
		    STAT_SUCCESS) {
			ZQ_LOG(LOG_ERR, "SetPml failed ret=%d\n", ZQMUX_ERR_IO);
			return ZQMUX_ERR_IO;
		}
		*pml_result = snmp_error_to_pml(response.get()->errstat);
		ZQ_LOG(LOG_INFO, "set_pml result pmlresult=%x\n", *pml_result);
		return ZQMUX_OK;
	}

	if (size > PML_VALUE_MAX) {
		ZQ_LOG(LOG_ERR, "SetPml invalid size=%d max=%d\n", size, PML_VALUE_MAX);
		return ZQMUX_ERR_IO;
	}
	unsigned char msg[CHANNEL_BUFFER_SIZE];
	unsigned char oidb[PML_OID_BUFFER_SIZE];
	int oid_len;
	if (!channel_oid(oid, oidb, &oid_len, "SetPml"))
		return ZQMUX_ERR_IO;
	msg[0] = PML_CMD_SET;
	msg[1] = PML_TYPE_OID;
	msg[2] = (unsigned char)oid_len;
	memcpy(msg + 3, oidb, oid_len);
	msg[3 + oid_len] = (unsigned char)(type | (size >> 8));
	msg[4 + oid_len] = (unsigned char)(size & 0xFF);
	if (size)
		memcpy(msg + 5 + oid_len, data, size);

	int count = 0;
	ret = zqmux_channel_write(dd, cd, msg, oid_len + 5 + size, PML_EXCHANGE_TIMEOUT_SEC,
				  &count);
	if (ret != ZQMUX_OK) {
		ZQ_LOG(LOG_ERR, "SetPml channel_write failed ret=%d\n", ret);
		return ret;
	}
	count = 0;
	ret = zqmux_channel_read(dd, cd, msg, sizeof(msg), PML_EXCHANGE_TIMEOUT_SEC, &count);
	if (ret != ZQMUX_OK || count == 0) {
		ZQ_LOG(LOG_ERR, "SetPml channel_read failed ret=%d len=%d\n", ret, count);
		return ZQMUX_ERR_IO;
	}
	if (!reply_has(count, 1, "SetPml"))
		return ZQMUX_ERR_IO;
	int reply = msg[0], outcome = msg[1];
	if (reply != PML_CMD_SET_REPLY && (outcome & 0x80)) {
		ZQ_LOG(LOG_ERR, "SetPml failed reply=%x outcome=%x\n", reply, outcome);
		log_hex_dump(msg + 2, count - 2);
		return ZQMUX_ERR_IO;
	}
	*pml_result = outcome;
	ZQ_LOG(LOG_INFO, "set_pml result pmlresult=%x\n", *pml_result);
	return ZQMUX_OK;
}

} // extern "C"
