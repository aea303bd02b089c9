// Linked into every network test: the library's net-snmp client keeps its
// persistent files in a directory of the test's own, not /var/lib/snmp.
#include "snmpd_fixture.h"

namespace {
struct private_snmp_client_dir {
	private_snmp_client_dir() { zqtest::use_private_snmp_client_dir(); }
} init;
} // namespace
