// avahi-daemon as a real mDNS responder: started in one namespace of a
// NetnsPair with a config of its own (no D-Bus, one host name, only the
// veth end, IPv4 only, port 5353 for itself), inside a private mount
// namespace whose fresh /run and /etc/avahi/services keep it off the
// machine's own runtime directory and services. Ready once it reports its
// start-up complete (the host name probed); killed by its pid.
#pragma once

#include <string>

#include "netns.h"
#include "process.h"

namespace zqtest {

class AvahiDaemon {
public:
	AvahiDaemon(const NetnsPair &pair, const std::string &host_name) : host_(host_name)
	{
		ok_ = start(pair);
		if (!ok_)
			daemon_.stop();
	}
	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	std::string log() const { return read_file(dir_.file("avahi.log")); }
	pid_t pid() const { return daemon_.pid(); }

private:
	bool start(const NetnsPair &pair)
	{
		std::string conf = "[server]\n"
				   "host-name=" + host_ + "\n"
				   "domain-name=local\n"
				   "use-ipv4=yes\n"
				   "use-ipv6=no\n"
				   "allow-interfaces=" + pair.if_a() + "\n"
				   "enable-dbus=no\n"
				   "disallow-other-stacks=yes\n"
				   "[wide-area]\n"
				   "enable-wide-area=no\n"
				   "[publish]\n"
				   "publish-addresses=yes\n"
				   "publish-hinfo=no\n"
				   "publish-workstation=no\n"
				   "publish-domain=no\n"
				   "[reflector]\n"
				   "enable-reflector=no\n";
		std::string path = dir_.write("avahi-daemon.conf", conf);
		DaemonSpec spec;
		spec.argv = {"/usr/sbin/avahi-daemon", "-f", path, "--no-rlimits", "--no-drop-root",
			     "--no-chroot", "--no-proc-title"};
		spec.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
		spec.netns_fd = pair.fd_a();
		spec.log_path = dir_.file("avahi.log");
		spec.private_mounts = {{"/run", ""}, {"/etc/avahi/services", ""}};
		daemon_ = spawn_daemon(spec);
		if (daemon_.pid() <= 0)
			return fail("fork failed");
		bool up = wait_until(
			[&] {
				return !daemon_.running() ||
				       log().find("Server startup complete") != std::string::npos;
			},
			std::chrono::seconds(20));
		if (!daemon_.running())
			return fail("avahi-daemon exited: " + log());
		if (!up)
			return fail("avahi-daemon did not start: " + log());
		return true;
	}
	bool fail(const std::string &why)
	{
		error_ = why;
		return false;
	}

	std::string host_, error_;
	TempDir dir_;
	Daemon daemon_;
	bool ok_ = false;
};

} // namespace zqtest
