// net-snmp's snmpd as a test peer (header-only).
//
//   zqtest::SnmpdConfig cfg;
//   cfg.device_id = "MFG:ZQ;MDL:Alpha 9;";
//   cfg.device_ports = {1, 2};
//   cfg.pml = {{"1.5.0", "integer", "258"}};
//   zqtest::Snmpd agent(cfg);
//   ZQ_ASSERT_READY(agent);
//   zqmux_make_net_uri(agent.address().c_str(), 1, uri, 256, &n);
//
// The agent runs as `snmpd -f -Lo -C -c FILE` with MIBS="" and its own
// persistent directory, listening on UDP 161 of agent.address(): a loopback
// address unique to this process (unique_loopback_address()), or, with
// netns_fd set, the given address inside that network namespace. Its
// generated config accepts the communities of the listed device ports
// (read-write) and serves, with `override`, the device-ID object (arc +
// ".2.3.9.1.1.7.0", OCTET STRING) when device_id is not empty. Objects
// under the PML prefix (arc + ".2.3.9.4.2") come from pml_pass_persist.py,
// whose get/set log agent.pml_log() returns. The constructor waits until
// the agent answers a GET; the destructor kills it by its pid.
//
// Programs that use net-snmp as clients (the library, zq-locate) write
// into their persistent directory (/var/lib/snmp by default): give them
// snmp_client_env() (or call use_private_snmp_client_dir() in-process)
// so that nothing is written outside the test's temporary directory.
// Needs root (port 161): start the test with ZQ_NEED_ROOT().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"
#include "snmp_ber.h"
#include "zqmux_config.h"

namespace zqtest {

inline std::string device_id_oid() { return ZQMUX_ENTERPRISE_ARC ".2.3.9.1.1.7.0"; }
inline std::string pml_oid_prefix() { return ZQMUX_ENTERPRISE_ARC ".2.3.9.4.2"; }

inline const char *community_of_port(int port)
{
	static const char *table[] = {ZQMUX_SNMP_COMMUNITY_0, ZQMUX_SNMP_COMMUNITY_1,
				      ZQMUX_SNMP_COMMUNITY_2, ZQMUX_SNMP_COMMUNITY_3};
	return port >= 0 && port < 4 ? table[port] : "";
}

// 127.A.B.C from the pid and a per-process counter: distinct processes
// never share one, and one process has four before they come round again.
inline std::string unique_loopback_address()
{
	static std::atomic<unsigned> counter{0};
	unsigned pid = (unsigned)getpid() & 0x3FFFFF;
	unsigned c = counter++ & 3;
	unsigned a = ((pid >> 14) & 0xFF) ^ 0x5A, b = (pid >> 6) & 0xFF, d = ((pid & 0x3F) << 2) | c;
	char buf[32];
	snprintf(buf, sizeof(buf), "127.%u.%u.%u", a, b, d);
	return buf;
}

// A private net-snmp client directory of this process, removed at its
// exit. Its cert_indexes subdirectory is made here: net-snmp announces
// on standard error a directory it has to make itself.
inline std::string snmp_client_dir()
{
	struct holder {
		std::string path;
		holder()
		{
			auto p = std::filesystem::temp_directory_path() /
				 ("zqmux-snmpclient-" + std::to_string(getpid()));
			std::filesystem::create_directories(p / "cert_indexes");
			path = p.string();
		}
		~holder()
		{
			std::error_code ec;
			std::filesystem::remove_all(path, ec);
		}
	};
	static holder dir;
	return dir.path;
}

// Environment entries for a child process that uses net-snmp as a client:
// persistent files and config search stay in snmp_client_dir().
inline std::vector<std::string> snmp_client_env()
{
	return {"SNMP_PERSISTENT_DIR=" + snmp_client_dir(), "SNMPCONFPATH=" + snmp_client_dir()};
}

// The same for this process, before its first net-snmp call.
inline void use_private_snmp_client_dir()
{
	setenv("SNMP_PERSISTENT_DIR", snmp_client_dir().c_str(), 1);
	setenv("SNMPCONFPATH", snmp_client_dir().c_str(), 1);
}

// Sends one SNMPv1 GET from the calling thread and waits up to wait_ms for
// any reply datagram from the address.
inline bool snmp_answers(const std::string &address, const std::string &community,
			 const std::string &oid, int wait_ms)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(161);
	inet_pton(AF_INET, address.c_str(), &to.sin_addr);
	auto msg = ber::message(community, ber::GET, 4242, 0, 0, {{oid, ber::NUL, {}}});
	sendto(fd, msg.data(), msg.size(), 0, (sockaddr *)&to, sizeof(to));
	pollfd p{fd, POLLIN, 0};
	bool got = poll(&p, 1, wait_ms) == 1;
	if (got) {
		uint8_t buf[2048];
		got = recv(fd, buf, sizeof(buf), 0) > 0;
	}
	close(fd);
	return got;
}

struct PmlObject {
	std::string suffix; // OID below the PML prefix, e.g. "1.5.0"
	std::string type;   // pass type: integer, string, octet ("01 02"), counter, nosuch
	std::string value;
};

struct SnmpdConfig {
	std::string device_id = "MFG:ZQ;MDL:Alpha 9/X;CMD:PCL;"; // empty: not served
	std::vector<int> device_ports = {1, 2, 3}; // communities accepted (1..3)
	std::vector<PmlObject> pml;                // objects under the PML prefix
	std::vector<std::pair<std::string, std::string>> set_errors; // suffix, pass error
	int netns_fd = -1;   // run inside this network namespace
	std::string address; // listen address; empty: unique_loopback_address()
};

class Snmpd {
public:
	explicit Snmpd(SnmpdConfig cfg = {}) : cfg_(std::move(cfg))
	{
		address_ = cfg_.address.empty() ? unique_loopback_address() : cfg_.address;
		ok_ = start();
		if (!ok_)
			daemon_.stop();
	}
	Snmpd(const Snmpd &) = delete;
	Snmpd &operator=(const Snmpd &) = delete;

	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	const std::string &address() const { return address_; }
	pid_t pid() const { return daemon_.pid(); }
	std::string log() const { return read_file(dir_.file("snmpd.log")); }

	// "get OID" and "set OID TYPE VALUE" lines of the PML helper, in order.
	std::vector<std::string> pml_log() const
	{
		std::vector<std::string> out;
		std::stringstream ss(read_file(dir_.file("pml.log")));
		std::string line;
		while (std::getline(ss, line))
			out.push_back(line);
		return out;
	}

	void stop() { daemon_.stop(); }

private:
	static std::string to_hex(const std::string &s)
	{
		std::string h = "0x";
		char b[3];
		for (unsigned char c : s) {
			snprintf(b, sizeof(b), "%02X", c);
			h += b;
		}
		return h;
	}

	bool start()
	{
		if (dir_.path().empty())
			return fail("no temporary directory");
		std::string data;
		for (auto &o : cfg_.pml)
			data += pml_oid_prefix() + "." + o.suffix + " " + o.type + " " + o.value + "\n";
		for (auto &e : cfg_.set_errors)
			data += "seterror " + pml_oid_prefix() + "." + e.first + " " + e.second + "\n";
		dir_.write("pml.data", data);
		dir_.write("pml.log", "");
		std::filesystem::create_directories(dir_.file("persist"));

		std::string conf = "[snmpd] agentaddress udp:" + address_ + ":161\n";
		for (int port : cfg_.device_ports) {
			if (port < 1 || port > 3)
				return fail("snmpd cannot accept the community of device port " +
					    std::to_string(port));
			conf += std::string("[snmpd] rwcommunity ") + community_of_port(port) +
				" default\n";
		}
		if (!cfg_.device_id.empty())
			conf += "[snmpd] override ." + device_id_oid() + " octet_str " +
				to_hex(cfg_.device_id) + "\n";
		conf += "[snmpd] pass_persist ." + pml_oid_prefix() + " /usr/bin/python3 " +
			ZQ_SOURCE_DIR "/tests/support/pml_pass_persist.py " + dir_.file("pml.data") +
			" " + dir_.file("pml.log") + "\n";
		conf += "[snmp] persistentDir " + dir_.file("persist") + "\n";
		std::string conf_path = dir_.write("snmpd.conf", conf);

		DaemonSpec spec;
		spec.argv = {"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf_path};
		spec.env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_.file("persist"),
			    "SNMPCONFPATH=" + dir_.file("persist"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
		spec.netns_fd = cfg_.netns_fd;
		spec.log_path = dir_.file("snmpd.log");
		daemon_ = spawn_daemon(spec);
		if (daemon_.pid() <= 0)
			return fail("fork failed");

		// Without a community nothing answers: then the start line counts.
		int port = cfg_.device_ports.empty() ? 0 : cfg_.device_ports[0];
		bool answered = wait_until(
			[&] {
				if (!daemon_.running())
					return true;
				if (port == 0)
					return log().find("NET-SNMP version") != std::string::npos;
				bool got = false;
				run_in_netns(cfg_.netns_fd, [&] {
					got = snmp_answers(address_, community_of_port(port),
							   device_id_oid(), 100);
				});
				return got;
			},
			std::chrono::seconds(15));
		if (!daemon_.running())
			return fail("snmpd exited: " + log());
		if (!answered)
			return fail("snmpd does not answer: " + log());
		return true;
	}

	bool fail(const std::string &why)
	{
		error_ = "snmpd on " + address_ + ": " + why;
		return false;
	}

	SnmpdConfig cfg_;
	TempDir dir_;
	std::string address_, error_;
	Daemon daemon_;
	bool ok_ = false;
};

} // namespace zqtest
