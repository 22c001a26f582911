# Helpers shared by the benchmark scripts (sourced). They expect $work (a
# scratch directory) and the array pids (processes to stop at the end).
# Benchmarks send traffic to loopback only: `serve` asks no gateway for a
# port mapping here.
export HALVERN_NO_PORT_MAPPING=1
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 300); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; echo "timeout: $2 in $1" >&2; cat "$1" >&2; exit 1; }
# CPU ticks (user+system) of a process and its threads.
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
rss_kb() { awk '/^VmRSS/{print $2}' "/proc/$1/status"; }
# The part of it that is the process's own (heap, stacks), not shared library pages.
anon_kb() { awk '/^RssAnon/{print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
median() { sort -g | awk '{a[NR]=$1} END{if(NR==0){print "n/a"} else if(NR%2){print a[(NR+1)/2]} else {print (a[NR/2]+a[NR/2+1])/2}}'; }

# A private sshd for the reference path (on SSHD_ADDR, loopback by default,
# run through the command prefix in the array SSHD_IN); sets sport.
start_sshd() {
  local listen=${SSHD_ADDR:-127.0.0.1}
  sport=$(freeport)
  mkdir -p "$work/ssh" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host" >/dev/null
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/user" >/dev/null
  cp "$work/ssh/user.pub" "$work/ssh/authorized_keys"
  cat >"$work/ssh/sshd_config" <<CONF
ListenAddress $listen
Port $sport
HostKey $work/ssh/host
AuthorizedKeysFile $work/ssh/authorized_keys
PasswordAuthentication no
UsePAM no
StrictModes no
PidFile $work/ssh/sshd.pid
PermitRootLogin yes
CONF
  ${SSHD_IN[@]+"${SSHD_IN[@]}"} /usr/sbin/sshd -D -f "$work/ssh/sshd_config" -E "$work/ssh/sshd.log" &
  pids+=($!)
  sleep 0.5
}
# ssh -L LOCALPORT:127.0.0.1:TARGETPORT through the private sshd, in the
# background (through the command prefix in the array SSH_IN); sets sshpid.
ssh_forward() {  # localport targetport
  ${SSH_IN[@]+"${SSH_IN[@]}"} ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -i "$work/ssh/user" -p "$sport" -L "127.0.0.1:$1:127.0.0.1:$2" "$(id -un)@${SSHD_ADDR:-127.0.0.1}" &
  sshpid=$!
  pids+=($sshpid)
}
sshd_children() { pgrep -f "sshd: $(id -un)" | tr '\n' ' '; }
# With PROFILE=DIR, perf samples the given processes (call graphs, CPU clock)
# between profile_start and profile_stop into DIR/NAME.data.
profile_start() {  # name pids...
  [[ -n ${PROFILE:-} ]] || return 0
  local name=$1; shift
  mkdir -p "$PROFILE"
  # PROFILE_EVENTS: other events to record instead (e.g. "-e raw_syscalls:sys_enter" to count system calls).
  # shellcheck disable=SC2086
  perf record -q ${PROFILE_EVENTS:--e cpu-clock -g} -p "$(IFS=,; echo "$*")" -o "$PROFILE/$name.data" 2>/dev/null &
  perfpid=$!
  sleep 0.3
}
profile_stop() {
  [[ -n ${PROFILE:-} && -n ${perfpid:-} ]] || return 0
  kill -INT "$perfpid" 2>/dev/null || true
  wait "$perfpid" 2>/dev/null || true
  perfpid=
}
