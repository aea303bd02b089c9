# The bundled simulated network device: net-snmp's snmpd serving one of the
# vendor's IEEE 1284 device IDs at the vendor's device-ID object, bound to a
# loopback address of this run's own (UDP 161, so it needs root; sudo is
# used otherwise). Sourced by scripts/demo and bench/tool/run.
#
#   sim_device_start BUILD_DIR WORK_DIR [DEVICE_ID]
#       sets SIM_ADDR, SIM_COMMUNITY (device port 1's), SIM_OID, SIM_PID
#   sim_device_stop
#       stops that snmpd by its pid (also called from an EXIT trap)

SIM_PID=
SIM_SUDO=
[ "$(id -u)" -eq 0 ] || SIM_SUDO=sudo

# A build setting from the generated header.
sim_setting() {
  sed -n "s/^#define $2 \"\\(.*\\)\"\$/\\1/p" "$1/generated/zqmux_config.h"
}

sim_device_start() {
  local build=$1 work=$2
  local id=${3:-"MFG:ZQ;CMD:PCL,PJL;MDL:Pelorant 7731;CLS:PRINTER;DES:Pelorant 7731 MFP;"}
  local arc hex
  arc=$(sim_setting "$build" ZQMUX_ENTERPRISE_ARC)
  SIM_COMMUNITY=$(sim_setting "$build" ZQMUX_SNMP_COMMUNITY_1)
  SIM_OID="$arc.2.3.9.1.1.7.0"
  # 127.66.X.Y from our pid: parallel runs get addresses of their own.
  SIM_ADDR="127.66.$(( ($$ >> 8) % 256 )).$(( $$ % 250 + 2 ))"
  hex=0x$(printf '%s' "$id" | od -An -tx1 -v | tr -d ' \n')

  mkdir -p "$work/persist" "$work/client"
  cat > "$work/snmpd.conf" <<CONF
[snmpd] agentaddress udp:$SIM_ADDR:161
[snmpd] rocommunity $SIM_COMMUNITY default
[snmpd] override .$SIM_OID octet_str $hex
[snmp] persistentDir $work/persist
CONF
  # Clients keep their files here too, not under /var/lib/snmp.
  export SNMP_PERSISTENT_DIR="$work/client" SNMPCONFPATH="$work/client"

  $SIM_SUDO env MIBS= SNMP_PERSISTENT_DIR="$work/persist" SNMPCONFPATH="$work/persist" \
    /usr/sbin/snmpd -f -Lf "$work/snmpd.log" -C -c "$work/snmpd.conf" -p "$work/snmpd.pid" \
    </dev/null >/dev/null 2>&1 &
  SIM_PID=$!
  local i
  for i in $(seq 100); do
    if MIBS= snmpget -v1 -c "$SIM_COMMUNITY" -r0 -t0.2 "$SIM_ADDR" "$SIM_OID" >/dev/null 2>&1; then
      [ -s "$work/snmpd.pid" ] && SIM_PID=$(cat "$work/snmpd.pid")
      return 0
    fi
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the simulated device did not start; its log:" >&2
  cat "$work/snmpd.log" >&2 || true
  sim_device_stop
  return 1
}

sim_device_stop() {
  [ -n "$SIM_PID" ] || return 0
  $SIM_SUDO kill "$SIM_PID" 2>/dev/null || true
  local i
  for i in $(seq 50); do
    $SIM_SUDO kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  $SIM_SUDO kill -9 "$SIM_PID" 2>/dev/null || true
  SIM_PID=
}
