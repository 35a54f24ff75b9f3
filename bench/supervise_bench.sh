#!/usr/bin/env bash
# Supervision footprint: the runner `orvanta` against supervisord and pm2 on the same idle
# services, same run. Every supervisor runs SERVICES copies of one small static C program that
# prints a line every 5 s, logs their output to files and restarts them at once when they die.
#
# Prints, for each supervisor:
#   RSS        sum of VmRSS over the supervisor's own processes (not the services), after the window
#   CPU        % of one core used by those processes over a WINDOW-second window
#   threads    threads of those processes
#   restart    median time from SIGKILL of a service to its new process running (restart delay 0)
#   launch     median time from starting the supervisor (no services) to its control interface
#              answering: orvanta GET /readyz 200, supervisord `supervisorctl status`, pm2 `pm2 ping`
#              (which starts its daemon); supervisord's XML-RPC socket answering is shown too
# and the ratio of each figure to supervisord's. The runner is also measured with no services,
# which gives the memory one service costs.
#
# Usage: bench/supervise_bench.sh [build dir]   (default: build)
# Environment: SERVICES (100), WINDOW (60, seconds), SETTLE (10, seconds after all services run),
#              KILLS (7 crash-to-restart samples), LAUNCHES (7 launch samples),
#              ONLY (subset of "supervisord pm2 orvanta"),
#              BENCH_PREFIX (where pm2 is installed, default ~/.cache/orvanta-bench).
# Installs what is missing: the `supervisor` Debian package (as root) and pm2 from npm into
# BENCH_PREFIX. Prints the load average, as the figures mean little on a busy machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runner=$build/service-orchestrator/orvanta
services=${SERVICES:-100}
window=${WINDOW:-60}
settle=${SETTLE:-10}
kills=${KILLS:-7}
launches=${LAUNCHES:-7}
only=${ONLY:-supervisord pm2 orvanta}
prefix=${BENCH_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/orvanta-bench}

wants() { [[ " $only " == *" $1 "* ]]; }

! wants orvanta || [ -x "$runner" ] || { echo "missing $runner (build the orvanta target)" >&2; exit 1; }
command -v gcc >/dev/null || { echo "gcc is needed to build the service program" >&2; exit 1; }

# ---- peers ------------------------------------------------------------------------------------
if wants supervisord && ! command -v supervisord >/dev/null; then
  [ "$(id -u)" = 0 ] || { echo "supervisord is missing: apt-get install supervisor" >&2; exit 1; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y supervisor >/dev/null
fi
pm2=$prefix/pm2/node_modules/.bin/pm2
if wants pm2 && [ ! -x "$pm2" ]; then
  command -v npm >/dev/null || { echo "npm is needed to install pm2" >&2; exit 1; }
  mkdir -p "$prefix/pm2"
  [ -f "$prefix/pm2/package.json" ] || echo '{"private": true}' >"$prefix/pm2/package.json"
  (cd "$prefix/pm2" && npm install --no-audit --no-fund pm2 >/dev/null)
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -d "$tmp/pm2home" ] && PM2_HOME=$tmp/pm2home "$pm2" kill >/dev/null 2>&1
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- the service program and its archive -----------------------------------------------------
# It listens on the port given as its second argument (so the runner can check it over TCP, and
# the port has an owner to find), writes its pid to the file named by its first (atomically),
# accepts and closes whatever connects, and prints a line every 5 s.
cat >"$tmp/ticker.c" <<'EOF'
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 16) != 0) return 1;
  char part[4096];
  snprintf(part, sizeof part, "%s.part", argv[1]);
  FILE* f = fopen(part, "w");
  if (!f) return 1;
  fprintf(f, "%d\n", (int)getpid());
  fclose(f);
  rename(part, argv[1]);
  unsigned long n = 0;
  time_t next = time(NULL);
  for (;;) {
    time_t now = time(NULL);
    if (now >= next) {
      printf("tick %lu\n", n++);
      fflush(stdout);
      next = now + 5;
    }
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, (int)(next - now) * 1000) > 0) {
      int c = accept(listener, NULL, NULL);
      if (c >= 0) close(c);
    }
  }
}
EOF
mkdir -p "$tmp/bin" "$tmp/www"
gcc -O2 -static -o "$tmp/bin/ticker" "$tmp/ticker.c"
tar -czf "$tmp/www/ticker.tar.gz" -C "$tmp/bin" ticker
ticker=$tmp/bin/ticker

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

names=()
for i in $(seq 0 $((services - 1))); do names+=("$(printf 'svc-%03d' "$i")"); done
# One port per service, the same for every supervisor (they run one after the other).
mapfile -t ports < <(python3 -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
for s in socks: print(s.getsockname()[1])
' "$services")

# ---- measuring ---------------------------------------------------------------------------------
cat >"$tmp/measure.py" <<'EOF'
import json, os, signal, statistics, subprocess, sys, time, http.client, socket

TICK = os.sysconf("SC_CLK_TCK")

def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()

def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                ppid = int(stat_fields(entry)[1])
            except OSError:
                continue
            kids.setdefault(ppid, []).append(int(entry))
    return kids

def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe")).replace(" (deleted)", "")
    except OSError:
        return ""

def own_processes(root, service_exe):
    """The supervisor's own processes: the root and its descendants that are not services."""
    kids = children_map()
    own, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid != root and exe_name(pid) == service_exe:
            continue
        own.append(pid)
        todo.extend(kids.get(pid, []))
    return own

def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            f = stat_fields(pid)
            total += int(f[11]) + int(f[12])
        except OSError:
            pass
    return total

def status_value(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def footprint(root, service_exe, window):
    pids = own_processes(root, service_exe)
    t0, c0 = time.monotonic(), cpu_ticks(pids)
    time.sleep(window)
    t1, c1 = time.monotonic(), cpu_ticks(pids)
    pids = own_processes(root, service_exe)
    return {
        "rss_kib": sum(status_value(p, "VmRSS") for p in pids),
        "anon_kib": sum(status_value(p, "RssAnon") for p in pids),
        "cpu_pct": 100.0 * (c1 - c0) / TICK / (t1 - t0),
        "threads": sum(status_value(p, "Threads") for p in pids),
        "processes": len(pids),
    }

def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0

def alive(pid):
    try:
        return stat_fields(pid)[0] not in ("Z", "X")
    except OSError:
        return False

def wait_services(pid_dir, names, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if all(alive(read_pid(os.path.join(pid_dir, n))) for n in names):
            return True
        time.sleep(0.2)
    return False

def restarts(pid_dir, names, count):
    """Kills `count` services one after the other; the time until each one's new process runs."""
    samples = []
    step = max(1, len(names) // count)
    for name in names[::step][:count]:
        path = os.path.join(pid_dir, name)
        old = read_pid(path)
        if not alive(old):
            continue
        t0 = time.monotonic()
        os.kill(old, signal.SIGKILL)
        while time.monotonic() - t0 < 60:
            new = read_pid(path)
            if new and new != old and alive(new):
                samples.append((time.monotonic() - t0) * 1000)
                break
            time.sleep(0.0005)
        time.sleep(1)
    return samples

def http_ready(port, path):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", path)
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False

class UnixHTTP(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=1)
        self.unix_path = path
    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(1)
        self.sock.connect(self.unix_path)

def xmlrpc_ready(sock_path):
    body = "<?xml version='1.0'?><methodCall><methodName>supervisor.getState</methodName></methodCall>"
    try:
        c = UnixHTTP(sock_path)
        c.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False

def until(check, limit=30):
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        if check():
            return (time.monotonic() - t0) * 1000
        time.sleep(0.001)
    raise SystemExit("the control interface did not answer")

def median(xs):
    return statistics.median(xs) if xs else float("nan")

cmd = sys.argv[1]
if cmd == "footprint":
    root, exe, window = int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    print(json.dumps(footprint(root, exe, window)))
elif cmd == "wait":
    ok = wait_services(sys.argv[2], sys.argv[4:], float(sys.argv[3]))
    sys.exit(0 if ok else 1)
elif cmd == "restarts":
    samples = restarts(sys.argv[2], sys.argv[4:], int(sys.argv[3]))
    print(json.dumps({"restart_ms": median(samples), "restart_samples": [round(s, 1) for s in samples]}))
elif cmd == "launch-orvanta":
    runner, base, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
    samples, idle = [], {}
    for i in range(n):
        port = int(subprocess.check_output(["python3", "-c", "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"]))
        d = os.path.join(base, f"launch-{i}")
        t0 = time.monotonic()
        p = subprocess.Popen([runner, "run", "--api-enabled", "--api-port", str(port), "--data-dir", d + "/data",
                              "--cache-dir", d + "/cache"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            until(lambda: http_ready(port, "/readyz"))
            samples.append((time.monotonic() - t0) * 1000)
            if i == n - 1:
                idle = footprint(p.pid, "ticker", float(sys.argv[5]))
        finally:
            p.terminate()
            p.wait()
    print(json.dumps({"launch_ms": median(samples), "launch_samples": [round(s, 1) for s in samples],
                      "idle": idle}))
elif cmd == "launch-supervisord":
    conf, sock, n = sys.argv[2], sys.argv[3], int(sys.argv[4])
    ctl, raw = [], []
    def ctl_ready():
        r = subprocess.run(["supervisorctl", "-c", conf, "status"], capture_output=True, text=True)
        return "refused" not in r.stdout + r.stderr and "no such file" not in r.stdout + r.stderr
    for i in range(2 * n):
        if os.path.exists(sock):
            os.unlink(sock)
        t0 = time.monotonic()
        p = subprocess.Popen(["supervisord", "-n", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            (ctl if i % 2 == 0 else raw).append(until(ctl_ready if i % 2 == 0 else lambda: xmlrpc_ready(sock)))
        finally:
            p.terminate()
            p.wait()
    print(json.dumps({"launch_ms": median(ctl), "launch_samples": [round(s, 1) for s in ctl],
                      "launch_socket_ms": median(raw)}))
elif cmd == "launch-pm2":
    pm2, n = sys.argv[2], int(sys.argv[3])
    samples = []
    for i in range(n):
        subprocess.run([pm2, "kill"], capture_output=True)
        t0 = time.monotonic()
        subprocess.run([pm2, "ping"], capture_output=True, check=True)
        samples.append((time.monotonic() - t0) * 1000)
    subprocess.run([pm2, "kill"], capture_output=True)
    print(json.dumps({"launch_ms": median(samples), "launch_samples": [round(s, 1) for s in samples]}))
EOF
measure() { python3 "$tmp/measure.py" "$@"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  ($(nproc) CPUs, $services services, ${window}s window)"

# Measures one running supervisor: waits for every service, settles, then footprint and restarts.
# Writes $tmp/<label>.json.
measure_running() {
  local label=$1 root=$2 pid_dir=$3
  if ! measure wait "$pid_dir" 180 "${names[@]}"; then
    echo "$label: not every service came up within 180 s ($(ls "$pid_dir" | wc -l) of ${#names[@]})" >&2
    [ -n "${SUPERVISOR_LOG:-}" ] && [ -f "$SUPERVISOR_LOG" ] && tail -n 30 "$SUPERVISOR_LOG" >&2
    exit 1
  fi
  sleep "$settle"
  local fp restart
  fp=$(measure footprint "$root" ticker "$window")
  restart=$(measure restarts "$pid_dir" "$kills" "${names[@]}")
  python3 -c 'import json,sys; a=json.loads(sys.argv[1]); a.update(json.loads(sys.argv[2])); print(json.dumps(a))' \
    "$fp" "$restart" >"$tmp/$label.json"
}

# Counts the service processes left behind after a supervisor stopped.
leftovers() {
  local n=0 exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null || true)
    [[ "$(basename "${exe% (deleted)}")" == ticker ]] && [[ "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" == *"$tmp/"* ]] && n=$((n + 1))
  done
  echo "$n"
}

# ---- supervisord -------------------------------------------------------------------------------
supervisord_conf() {  # dir, with programs (1/0)
  local dir=$1 with=$2
  mkdir -p "$dir/logs" "$dir/pids"
  cat >"$dir/supervisord.conf" <<EOF
[unix_http_server]
file=$dir/supervisor.sock
[supervisord]
logfile=$dir/supervisord.log
pidfile=$dir/supervisord.pid
childlogdir=$dir/logs
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[supervisorctl]
serverurl=unix://$dir/supervisor.sock
EOF
  if [ "$with" = 1 ]; then
    for i in "${!names[@]}"; do
      n=${names[$i]}
      cat >>"$dir/supervisord.conf" <<EOF
[program:$n]
command=$ticker $dir/pids/$n ${ports[$i]}
autorestart=true
startsecs=0
startretries=100000
stdout_logfile=$dir/logs/$n.out
stderr_logfile=$dir/logs/$n.err
EOF
    done
  fi
}

if wants supervisord; then
  supervisord_conf "$tmp/sv" 1
  supervisord -n -c "$tmp/sv/supervisord.conf" >/dev/null 2>&1 &
  sv_pid=$!
  pids+=("$sv_pid")
  measure_running supervisord "$sv_pid" "$tmp/sv/pids"
  kill "$sv_pid"; wait "$sv_pid" 2>/dev/null || true
  echo "supervisord: $(leftovers) service processes left after stopping"
  supervisord_conf "$tmp/sv-empty" 0
  measure launch-supervisord "$tmp/sv-empty/supervisord.conf" "$tmp/sv-empty/supervisor.sock" "$launches" \
    >"$tmp/supervisord.launch.json"
fi

# ---- pm2 ---------------------------------------------------------------------------------------
if wants pm2; then
  export PM2_HOME=$tmp/pm2home
  mkdir -p "$tmp/pm2/pids" "$tmp/pm2/logs"
  python3 - "$tmp/pm2/ecosystem.json" "$ticker" "$tmp/pm2" "${ports[*]}" "${names[@]}" <<'EOF'
import json, sys
out, ticker, base, ports, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5:]
apps = [{"name": n, "script": ticker, "args": [f"{base}/pids/{n}", port], "interpreter": "none",
         "autorestart": True, "restart_delay": 0, "min_uptime": 0, "max_restarts": 100000,
         "out_file": f"{base}/logs/{n}.out", "error_file": f"{base}/logs/{n}.err"} for n, port in zip(names, ports)]
json.dump({"apps": apps}, open(out, "w"))
EOF
  "$pm2" start "$tmp/pm2/ecosystem.json" >/dev/null
  pm2_pid=$(cat "$PM2_HOME/pm2.pid")
  measure_running pm2 "$pm2_pid" "$tmp/pm2/pids"
  "$pm2" kill >/dev/null
  echo "pm2: $(leftovers) service processes left after stopping"
  measure launch-pm2 "$pm2" "$launches" >"$tmp/pm2.launch.json"
  unset PM2_HOME
fi

# ---- orvanta -----------------------------------------------------------------------------------
if wants orvanta; then
  mkdir -p "$tmp/ov/pids"
  www_port=$(free_port)
  python3 -m http.server "$www_port" --bind 127.0.0.1 --directory "$tmp/www" >/dev/null 2>&1 &
  pids+=("$!")
  python3 - "$tmp/ov/manifest.json" "http://127.0.0.1:$www_port/ticker.tar.gz" "$tmp/ov" "${ports[*]}" "${names[@]}" <<'EOF'
import json, sys
out, source, base, ports, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5:]
# A TCP check at the default interval: supervision work the runner does and the others do not.
services = {n: {"label": n, "source": source, "type": "binary", "binary": "ticker", "port": int(port),
                "args": [f"{base}/pids/{n}", port], "health_check": {"method": "tcp"},
                "restart": {"mode": "always", "attempts": 0, "delay": "0s", "max_delay": "0s"}}
            for n, port in zip(names, ports)}
json.dump({"version": "bench", "services": services}, open(out, "w"))
EOF
  api_port=$(free_port)
  "$runner" run --api-enabled --api-port "$api_port" --data-dir "$tmp/ov/data" --cache-dir "$tmp/ov/cache" \
    --manifest "$tmp/ov/manifest.json" >"$tmp/ov/runner.log" 2>&1 &
  ov_pid=$!
  pids+=("$ov_pid")
  SUPERVISOR_LOG=$tmp/ov/runner.log measure_running orvanta "$ov_pid" "$tmp/ov/pids"
  kill "$ov_pid"; wait "$ov_pid" 2>/dev/null || true
  echo "orvanta: $(leftovers) service processes left after stopping"
  measure launch-orvanta "$runner" "$tmp/ov-launch" "$launches" "$(( window < 10 ? window : 10 ))" \
    >"$tmp/orvanta.launch.json"
fi

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- table -------------------------------------------------------------------------------------
python3 - "$tmp" "$services" <<'EOF'
import json, math, os, sys
tmp, services = sys.argv[1], int(sys.argv[2])
def load(label):
    row = {}
    for suffix in ("json", "launch.json"):
        path = os.path.join(tmp, f"{label}.{suffix}")
        if os.path.exists(path):
            row.update(json.load(open(path)))
    return row
rows = {label: load(label) for label in ("supervisord", "pm2", "orvanta")}
rows = {k: v for k, v in rows.items() if v}
metrics = [("RSS, MiB", lambda r: r.get("rss_kib", math.nan) / 1024, "{:.1f}"),
           ("  of it anonymous (not file pages), MiB", lambda r: r.get("anon_kib", math.nan) / 1024, "{:.1f}"),
           ("CPU, % of one core", lambda r: r.get("cpu_pct", math.nan), "{:.2f}"),
           ("threads", lambda r: r.get("threads", math.nan), "{:.0f}"),
           ("crash to restarted, median ms", lambda r: r.get("restart_ms", math.nan), "{:.0f}"),
           ("launch to answering, median ms", lambda r: r.get("launch_ms", math.nan), "{:.0f}")]
labels = list(rows)
ratio_of = [l for l in labels if l != "supervisord"] if "supervisord" in rows else []
head = f"{'':40}" + "".join(f"{l:>13}" for l in labels) + "".join(f"{l + '/sv':>16}" for l in ratio_of)
print(head)
for name, get, fmt in metrics:
    line = f"{name:40}" + "".join(f"{fmt.format(get(rows[l])):>13}" for l in labels)
    for l in ratio_of:
        base = get(rows["supervisord"])
        line += f"{(get(rows[l]) / base if base else math.nan):>15.2f}x"
    print(line)
if "supervisord" in rows:
    print(f"supervisord's XML-RPC socket answering (no client start-up), median ms: {rows['supervisord'].get('launch_socket_ms', math.nan):.0f}")
for l in labels:
    if "restart_samples" in rows[l]:
        print(f"{l} restart samples, ms: {rows[l]['restart_samples']}")
ov = rows.get("orvanta")
if ov and ov.get("idle"):
    idle = ov["idle"]
    print(f"orvanta with no service: RSS {idle['rss_kib'] / 1024:.1f} MiB ({idle['anon_kib'] / 1024:.1f} anonymous), "
          f"{idle['threads']} threads, CPU {idle['cpu_pct']:.2f}% of one core")
    if "rss_kib" in ov:
        print(f"orvanta memory per service: {(ov['rss_kib'] - idle['rss_kib']) / services:.0f} KiB RSS, "
              f"{(ov['anon_kib'] - idle['anon_kib']) / services:.0f} KiB anonymous")
EOF
