#!/usr/bin/env bash
# Bulk transfer on loopback: one stream, BYTES each way (default 1 GiB), for
# the direct QUIC transport, raw TCP and the ngtcp2 example client and server
# (gtlsserver/gtlsclient from Debian's ngtcp2-server and ngtcp2-client,
# downloading a file of BYTES). Prints MB/s and CPU seconds per GB per end.
# Usage: bench/quic/run.sh [BYTES]   (builds build/bench, Release)
set -euo pipefail
cd "$(dirname "$0")/../.."
bytes=${1:-1073741824}
dir=build/bench
bench=${QUIC_BENCH:-}  # a prebuilt quic_bench skips the build
if [[ -z $bench ]]; then
  if [[ ! -f $dir/build.ninja ]]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVERN_BENCH=ON -DHALVERN_TESTS=OFF >/dev/null
  fi
  cmake --build "$dir" -j "${HALVERN_BUILD_JOBS:-2}" --target quic_bench >/dev/null
  bench=$dir/bench/quic_bench
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
port=$((20000 + RANDOM % 20000))
gb=$(awk -v b="$bytes" 'BEGIN { print b / 1e9 }')


run_pair() {  # label serve-mode client-mode
  local label=$1 serve=$2 client=$3
  "$bench" "$serve" "$port" >"$work/$label.server" &
  local spid=$!
  pids+=("$spid")
  for _ in $(seq 100); do [[ -s $work/$label.server ]] && break; sleep 0.05; done
  local pin
  pin=$(awk '/^pin /{ print $2 }' "$work/$label.server")
  if [[ $client == client-quic ]]; then
    "$bench" "$client" "$port" "$pin" "$bytes" >"$work/$label.client"
  else
    "$bench" "$client" "$port" "$bytes" >"$work/$label.client"
  fi
  wait "$spid"
  local up down ccpu scpu
  up=$(grep -o 'up_MBps=[0-9.]*' "$work/$label.client" | cut -d= -f2)
  down=$(grep -o 'down_MBps=[0-9.]*' "$work/$label.client" | cut -d= -f2)
  ccpu=$(grep -o 'cpu_s=[0-9.]*' "$work/$label.client" | cut -d= -f2)
  scpu=$(grep -o 'cpu_s=[0-9.]*' "$work/$label.server" | cut -d= -f2)
  # Each end moved the bytes twice (up and down).
  printf '%-28s %10s %10s %14.2f %14.2f %14.2f\n' "$label" "$up" "$down" \
    "$(awk -v c="$ccpu" -v g="$gb" 'BEGIN { print c / (2 * g) }')" \
    "$(awk -v c="$scpu" -v g="$gb" 'BEGIN { print c / (2 * g) }')" \
    "$(awk -v a="$ccpu" -v b="$scpu" -v g="$gb" 'BEGIN { print (a + b) / (2 * g) }')"
  grep -h "gso=" "$work/$label.server" >&2 || true
  port=$((port + 1))
}

printf '%-28s %10s %10s %14s %14s %14s\n' "transfer ($bytes bytes each way)" "up MB/s" "down MB/s" \
  "client CPU s/GB" "server CPU s/GB" "both CPU s/GB"
run_pair "halvern QUIC" serve-quic client-quic
run_pair "raw TCP" serve-tcp client-tcp

if command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null; then
  mkdir -p "$work/htdocs" "$work/download"
  head -c "$bytes" /dev/zero >"$work/htdocs/blob"
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  gtlsserver -q -d "$work/htdocs" 127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >/dev/null 2>&1 &
  spid=$!
  pids+=("$spid")
  sleep 0.3
  start=$(date +%s.%N)
  TIMEFORMAT='%R %U %S'
  { time gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close \
      --download "$work/download" 127.0.0.1 "$port" "https://127.0.0.1:$port/blob" >/dev/null 2>&1; } 2>"$work/ex.client"
  end=$(date +%s.%N)
  read -r _ u s <"$work/ex.client"
  stat=($(cat /proc/$spid/stat))
  tck=$(getconf CLK_TCK)
  scpu=$(awk -v u="${stat[13]}" -v s="${stat[14]}" -v t="$tck" 'BEGIN { print (u + s) / t }')
  kill "$spid"
  got=$(stat -c %s "$work/download/blob" 2>/dev/null || echo 0)
  printf '%-28s %10s %10.1f %14.2f %14.2f %14.2f\n' "ngtcp2 example (download)" "-" \
    "$(awk -v b="$got" -v a="$start" -v e="$end" 'BEGIN { print b / 1e6 / (e - a) }')" \
    "$(awk -v u="$u" -v s="$s" -v g="$gb" 'BEGIN { print (u + s) / g }')" \
    "$(awk -v c="$scpu" -v g="$gb" 'BEGIN { print c / g }')" \
    "$(awk -v u="$u" -v s="$s" -v c="$scpu" -v g="$gb" 'BEGIN { print (u + s + c) / g }')"
  [[ $got == "$bytes" ]] || echo "ngtcp2 example: downloaded $got of $bytes bytes" >&2
else
  echo "ngtcp2 example: gtlsserver/gtlsclient not installed (scripts/install-deps)" >&2
fi
