#!/bin/bash
# Installs the Debian packages behind the loopback test servers (Ceph + radosgw, dovecot,
# pyftpdlib, rclone, sshd, apache2, vsftpd). Idempotent: asks dpkg first and calls apt-get only for what is missing.
# The same names are listed in tools/apt-test.txt so a full test install brings them too.
set -euo pipefail

PACKAGES=(
  ceph-mon ceph-osd ceph-mgr radosgw   # S3 with versioning and Object Lock
  dovecot-imapd                        # IMAP, plain and implicit TLS
  python3-pyftpdlib                    # FTP
  rclone                               # sftp/webdav servers started by tests
  openssh-server apache2 vsftpd        # real SFTP, WebDAV and FTP servers checking passwords
  openssl curl procps                  # certificates, readiness probes, ps for checks
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "testenv: all ${#PACKAGES[@]} server packages already installed"
  exit 0
fi

# Package scripts must not start system-wide daemons (no init system here, and they would
# hold the standard ports): policy-rc.d answering 101 tells invoke-rc.d to skip them.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi

echo "testenv: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a parallel build-deps install) may hold the lock: wait for it.
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "testenv: installed ${#missing[@]} packages"
