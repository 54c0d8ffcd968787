#!/bin/bash
# Starts a single-node Ceph cluster (monitor, manager, one OSD on memstore) and radosgw on
# 127.0.0.1, creates an S3 user with fresh keys and writes STATE_DIR/s3/env.sh.
# A real S3 server: SigV4, versioning, Object Lock (COMPLIANCE and GOVERNANCE retention).
# Port: VELATRA_TESTENV_S3_PORT, or a free one.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

STATE=$(state_dir "${1:-}")
PIDS=$STATE/pids.s3
"$TESTENV_DIR/down.sh" "$STATE" s3  # an earlier run in this folder
S=$STATE/s3
RUN=$(runtime_dir "$STATE")/ceph
rm -rf "$S" "$RUN"
mkdir -p "$S"/{mon,mgr/mgr.x,osd,log,rgw} "$RUN"

read -r MON_PORT PICKED_PORT < <(free_ports 2)
RGW_PORT=$(choose_port "${VELATRA_TESTENV_S3_PORT:-}" "$PICKED_PORT")
ACCESS_KEY=VT$(random_token 9 | tr a-f A-F)
SECRET_KEY=$(random_token 20)
FSID=$(cat /proc/sys/kernel/random/uuid)
CONF=$S/ceph.conf
# Small and single-replica: one OSD holds every placement group; no authentication
# between daemons, which only listen on loopback (S3 requests are still signed).
cat > "$CONF" << CONF
[global]
fsid = $FSID
mon_host = v1:127.0.0.1:$MON_PORT
public_addr = 127.0.0.1
ms_bind_msgr2 = false
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
run_dir = $RUN
log_file = $S/log/\$name.log
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
mon_max_pg_per_osd = 1000
# Every pool radosgw creates waits for a new cluster map, proposed once a second by
# default: ten times as often makes its first start seconds shorter.
paxos_propose_interval = 0.1
[mon]
mon_data = $S/mon/\$name
[mgr]
mgr_data = $S/mgr/\$name
mgr_disabled_modules = dashboard prometheus restful influx
[osd]
osd_data = $S/osd/\$name
osd_objectstore = memstore
# The OSD sends no monitor commands while it starts (its placement is set below instead):
# Ceph 16's OSD may send them before it knows the cluster id, and the monitor refuses
# them ("wrong fsid"), which stops the OSD.
osd_crush_update_on_start = false
osd_class_update_on_start = false
memstore_device_bytes = 2147483648
[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$RGW_PORT
rgw_data = $S/rgw
rgw_dns_name = localhost
rgw_enable_usage_log = false
CONF
export CEPH_CONF=$CONF

ceph_cli() { timeout 20 ceph -c "$CONF" --connect-timeout 5 "$@"; }

monmaptool --create --fsid "$FSID" --addv a "[v1:127.0.0.1:$MON_PORT]" "$S/monmap" > /dev/null
ceph-mon -c "$CONF" --mkfs -i a --monmap "$S/monmap" > "$S/mon-mkfs.out" 2>&1 ||
  fail_with_log "ceph-mon --mkfs" "$S/mon-mkfs.out"
launch "$PIDS" ceph-mon "$S/mon.out" ceph-mon -f -c "$CONF" -i a
wait_until 30 "$LAUNCHED_PID" tcp_listens 127.0.0.1 "$MON_PORT" ||
  fail_with_log "Ceph monitor did not answer on 127.0.0.1:$MON_PORT" "$S/mon.out" "$S/log/mon.a.log"

launch "$PIDS" ceph-mgr "$S/mgr.out" ceph-mgr -f -c "$CONF" -i x

OSD_UUID=$(cat /proc/sys/kernel/random/uuid)
OSD_ID=$(ceph_cli osd new "$OSD_UUID" 2> "$S/osd-new.err") ||
  fail_with_log "ceph osd new" "$S/osd-new.err"
mkdir -p "$S/osd/osd.$OSD_ID"
ceph-osd -c "$CONF" -i "$OSD_ID" --mkfs --osd-uuid "$OSD_UUID" > "$S/osd-mkfs.out" 2>&1 ||
  fail_with_log "ceph-osd --mkfs" "$S/osd-mkfs.out"
ceph_cli osd crush add "osd.$OSD_ID" 1.0 host=localhost root=default > "$S/crush.out" 2>&1 ||
  fail_with_log "placing the OSD in the CRUSH map" "$S/crush.out"
launch "$PIDS" ceph-osd "$S/osd.out" ceph-osd -f -c "$CONF" -i "$OSD_ID"
osd_up() { grep -q 'state: booting -> active' "$S/log/osd.$OSD_ID.log"; }
wait_until 60 "$LAUNCHED_PID" osd_up ||
  fail_with_log "Ceph OSD did not come up" "$S/osd.out" "$S/log/osd.$OSD_ID.log"

launch "$PIDS" radosgw "$S/rgw.out" radosgw -f -c "$CONF" -n client.rgw
RGW_PID=$LAUNCHED_PID
# radosgw creates its pools before it listens: the first start takes a few seconds.
wait_until 90 "$RGW_PID" curl -sf --max-time 5 -o /dev/null "http://127.0.0.1:$RGW_PORT/" ||
  fail_with_log "radosgw did not answer on 127.0.0.1:$RGW_PORT" "$S/rgw.out" "$S/log/client.rgw.log"

timeout 30 radosgw-admin -c "$CONF" user create --uid=velatra-test --display-name=velatra-test \
  --access-key="$ACCESS_KEY" --secret-key="$SECRET_KEY" > "$S/user.json" 2> "$S/user.err" ||
  fail_with_log "radosgw-admin user create" "$S/user.err"

# The keys must really sign: ListBuckets with SigV4 answers 200 only for a known user.
signed_list_buckets() {
  curl -sf --max-time 5 -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "$ACCESS_KEY:$SECRET_KEY" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "http://127.0.0.1:$RGW_PORT/"
}
wait_until 30 "$RGW_PID" signed_list_buckets ||
  fail_with_log "signed S3 request refused" "$S/rgw.out" "$S/log/client.rgw.log"

cat > "$S/env.sh" << ENV
export VELATRA_TEST_S3_ENDPOINT=http://127.0.0.1:$RGW_PORT
export VELATRA_TEST_S3_ACCESS_KEY=$ACCESS_KEY
export VELATRA_TEST_S3_SECRET_KEY=$SECRET_KEY
export VELATRA_TEST_S3_REGION=us-east-1
ENV
log "S3 (Ceph radosgw) on http://127.0.0.1:$RGW_PORT"
