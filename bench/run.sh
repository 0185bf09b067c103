#!/usr/bin/env bash
# Benchmarks of the line-echo server against the hand-written and off-the-shelf alternatives, and
# of the self-printing program's start-up, in one command:
#
#   sudo bench/run.sh [--quick] [--reps N]
#
# Builds a GCC release build in build/bench-gcc. Every server lives in a private network
# namespace of its own (loopback only), where its load generator runs too; all of them run side
# by side, so the repetitions interleave the servers case by case. Prints one table of medians
# and ratios to the C epoll baseline; raw lines, server output and the strace and hyperfine
# reports stay in bench/results/<time>/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build/bench-gcc
quick=0
reps=5
duration=2
idle_reps=3 # the 10,000-client case is the slowest to set up
while (($#)); do
    case $1 in
        --quick) quick=1 reps=3 duration=1 idle_reps=1 ;;
        --reps) reps=$2; shift ;;
        *) echo "usage: $0 [--quick] [--reps N]" >&2; exit 2 ;;
    esac
    shift
done

if [[ $(id -u) != 0 ]]; then
    echo "$0: needs root for the network namespaces" >&2
    exit 1
fi
need=()
for tool in socat hyperfine strace ip; do
    command -v "$tool" >/dev/null || need+=("$tool")
done
if ((${#need[@]})); then
    need=("${need[@]/#ip/iproute2}")
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_COMPILER=gcc -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target loadgen c_epoll_server c_thread_server write107 write107_locale
# The programs under test may be mid-change; the rest of the table runs without them.
cmake --build "$build" --target talvoren || echo "$0: talvoren does not build; left out" >&2
cmake --build "$build" --target orvaline || echo "$0: orvaline does not build; left out" >&2

ulimit -n "$(ulimit -Hn)"
results=$root/bench/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$results"
raw=$results/raw.txt
: >"$raw"
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); cores: $(nproc); repetitions: $reps of ${duration} s"
    dirty=$(git -C "$root" status --porcelain -- console talvoren orvaline | wc -l)
    echo "tree: $(git -C "$root" rev-parse --short HEAD)$( ((dirty)) && echo " with $dirty uncommitted files in console/, talvoren/, orvaline/")"
} >"$results/about.txt"
loadgen=$build/bench/loadgen

names=(c_epoll thread asyncio socat)
declare -A command=(
    [c_epoll]="$build/bench/c_epoll_server"
    [thread]="$build/bench/c_thread_server"
    [asyncio]="python3 $here/asyncio_server.py"
    [socat]="socat TCP6-LISTEN:3556,reuseaddr,fork,backlog=128 EXEC:head\ -n1"
)
if [[ -x $build/talvoren/talvoren ]]; then
    names=(talvoren "${names[@]}")
    command[talvoren]=$build/talvoren/talvoren
fi

declare -A pid=()
space() { echo "bench$$-$1"; }
inside() { # server, command...: runs the command in that server's namespace
    local name=$1
    shift
    ip netns exec "$(space "$name")" "$@"
}

cleanup() {
    local name
    for name in "${!pid[@]}"; do
        kill -TERM -- "-${pid[$name]}" 2>/dev/null || true
    done
    sleep 0.5
    for name in "${!pid[@]}"; do
        kill -KILL -- "-${pid[$name]}" 2>/dev/null || true
    done
    for name in "${names[@]}"; do
        ip netns delete "$(space "$name")" 2>/dev/null || true
    done
}
trap cleanup EXIT

for name in "${names[@]}"; do
    ip netns add "$(space "$name")"
    inside "$name" ip link set lo up
    inside "$name" sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
done

listening() { # server
    inside "$1" grep -qE '^ *[0-9]+: [0-9A-F]+:0DE4 [0-9A-F]+:0000 0A' /proc/net/tcp /proc/net/tcp6
}

start_server() { # server, tag for the output files
    local name=$1 tag=$2
    local -a argv
    eval "argv=(${command[$name]})"
    # Run directly, not through a function, so that $! is the server itself: ip and setsid
    # each exec the next.
    ip netns exec "$(space "$name")" setsid "${argv[@]}" >>"$results/$name.$tag.out" \
        2>>"$results/$name.$tag.err" </dev/null &
    pid[$name]=$!
    for _ in $(seq 200); do
        listening "$name" && return 0
        sleep 0.05
    done
    echo "$name did not start listening" >&2
    return 1
}

# SIGTERM, not SIGINT: a shell without job control starts background commands with SIGINT ignored.
stop_server() { # server
    local name=$1 p=${pid[$1]:-}
    [[ -n $p ]] || return 0
    kill -TERM -- "-$p" 2>/dev/null || true
    for _ in $(seq 60); do
        kill -0 "$p" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL -- "-$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
    unset "pid[$name]"
    for _ in $(seq 100); do # the forked children of socat let go of the port last
        listening "$name" || break
        sleep 0.05
    done
}

# Case name and load generator arguments; the idle cases add the server's pid.
cases=(
    "c1|rate --concurrency 1"
    "c16|rate --concurrency 16"
    "c128|rate --concurrency 128"
    "c16_l8000|rate --concurrency 16 --length 8000"
    "idle1000|idle --idle 1000 --concurrency 16"
    "idle10000|idle --idle 10000 --concurrency 16"
)

run_case() { # server, repetition, case entry
    local name=$1 rep=$2 label=${3%%|*} args=${3#*|} rc=0 out line
    local -a extra=()
    if [[ $args == idle* ]]; then
        # Forked children hold socat's idle clients: 10,000 of them would be 20,000 processes.
        [[ $name == socat && $label == idle10000 ]] && return 0
        # A fresh process: what an earlier case left in its heap would hide the growth.
        stop_server "$name"
        start_server "$name" run
        extra=(--pid "${pid[$name]}")
        [[ $name == socat ]] && extra+=(--tree)
    fi
    # shellcheck disable=SC2086
    out=$(inside "$name" "$loadgen" $args --duration "$duration" "${extra[@]}" 2>&1) || rc=$?
    while IFS= read -r line; do
        echo "rep=$rep server=$name case=$label rc=$rc $line" >>"$raw"
    done <<<"$out"
    if ! kill -0 "${pid[$name]}" 2>/dev/null; then
        echo "rep=$rep server=$name case=$label died" >>"$raw"
        wait "${pid[$name]}" 2>/dev/null || true
        unset "pid[$name]"
        start_server "$name" run
    fi
}

echo "results in $results; $reps repetitions of ${#names[@]} servers" >&2
for name in "${names[@]}"; do
    start_server "$name" run
    inside "$name" "$loadgen" rate --concurrency 16 --duration 0.5 >/dev/null || true # warm-up
done
for ((rep = 0; rep < reps; rep++)); do
    echo "$(date -u +%T) repetition $((rep + 1))/$reps" >&2
    for entry in "${cases[@]}"; do
        [[ $entry == idle10000* ]] && ((rep >= idle_reps)) && continue
        for ((i = 0; i < ${#names[@]}; i++)); do
            run_case "${names[$(((i + rep) % ${#names[@]}))]}" "$rep" "$entry"
        done
    done
done
for name in "${names[@]}"; do
    stop_server "$name"
done

# System calls per served connection: strace attached to a warmed-up server for a small run.
syscall_run() { # server, concurrency, connections
    local name=$1 conc=$2 count=$3 file=$results/strace.$1.c$2.txt tracer
    start_server "$name" strace
    inside "$name" "$loadgen" rate --concurrency 16 --duration 0.3 >/dev/null || true
    strace -c -f -p "${pid[$name]}" -o "$file" 2>/dev/null &
    tracer=$!
    sleep 1
    inside "$name" "$loadgen" rate --concurrency "$conc" --conns "$count" --duration 60 \
        --timeout 30 >"$file.loadgen" 2>&1 || true
    kill -TERM "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    stop_server "$name"
    echo "server=$name case=syscalls_c$conc conns=$count $(awk '$NF == "total" {print "calls=" $4}' "$file")" >>"$raw"
}
for name in "${names[@]}"; do
    echo "system calls: $name" >&2
    count=400
    [[ $name == socat ]] && count=100 # a fork and an exec each: slow under strace
    syscall_run "$name" 1 "$((count / 2))"
    syscall_run "$name" 16 "$count"
done

# Start-up: the self-printing program against C programs that write as many bytes, the second
# of them after taking the character set from the locale as the self-printing program must.
if [[ -x $build/orvaline/orvaline ]]; then
    echo "start-up: orvaline" >&2
    runs=$((quick ? 300 : 1000))
    echo "server=orvaline case=bytes $("$build/orvaline/orvaline" | wc -c) reference=$("$build/bench/write107" | wc -c)" >>"$raw"
    hyperfine -N --warmup 50 --runs "$runs" --export-json "$results/hyperfine.json" \
        "$build/orvaline/orvaline" "$build/bench/write107_locale" "$build/bench/write107" \
        >"$results/hyperfine.txt" 2>&1 || true
fi

python3 - "$results" <<'EOF'
import json, os, re, statistics, sys

results = sys.argv[1]
rows = {}
died = {}
syscalls = {}
for line in open(os.path.join(results, "raw.txt")):
    fields = dict(re.findall(r"(\w+)=(\S+)", line))
    server, case = fields.get("server"), fields.get("case")
    if line.rstrip().endswith(" died"):
        died[(server, case)] = died.get((server, case), 0) + 1
    elif case and case.startswith("syscalls"):
        if "calls" in fields:
            syscalls[(server, case)] = int(fields["calls"]) / int(fields["conns"])
    else:
        kind = next((k for k in ("rate", "alone", "idle") if f" {k} " in line), None)
        if kind:
            rows.setdefault((server, case, kind), []).append(fields)

servers = []
for (server, _, _) in rows:
    if server not in servers:
        servers.append(server)
order = ["talvoren", "c_epoll", "thread", "asyncio", "socat"]
servers.sort(key=lambda s: order.index(s) if s in order else 99)

def med(server, case, key, kind="rate"):
    values = [float(r[key]) for r in rows.get((server, case, kind), []) if key in r]
    return statistics.median(values) if values else None

def med_ratio(server, case, key, over, kind="rate"):
    """Median over repetitions of one kind's figure divided by another's of the same run."""
    pairs = zip(rows.get((server, case, kind), []), rows.get((server, case, over), []))
    values = [float(a[key]) / float(b[key]) for a, b in pairs if float(b.get(key, 0)) > 0]
    return statistics.median(values) if values else None

def paired(server, other, case, key):
    """Median over repetitions of server's figure over other's in the same repetition: the two
    ran seconds apart, so the drift of the machine cancels better than in a ratio of medians."""
    mine = {r["rep"]: float(r[key]) for r in rows.get((server, case, "rate"), []) if key in r}
    theirs = {r["rep"]: float(r[key]) for r in rows.get((other, case, "rate"), []) if key in r}
    values = [mine[rep] / theirs[rep] for rep in mine if theirs.get(rep)]
    return statistics.median(values) if values else None

def times(value):
    return "-" if value is None else f"{value:.2f}x"

def total(server, case, key, kind="rate"):
    return sum(int(r.get(key, 0)) for r in rows.get((server, case, kind), []))

def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"

def ms(us):
    return f"{us / 1000:.2f}" if us is not None else "-"

out = open(os.path.join(results, "about.txt")).read().splitlines() + [""]
rate_cases = [("c1", "concurrency 1, 16 B"), ("c16", "concurrency 16, 16 B"),
              ("c128", "concurrency 128, 16 B"), ("c16_l8000", "concurrency 16, 8000 B")]
out.append("| case | server | conn/s | vs baseline | p50 ms | p99 ms | p99 vs baseline | max ms | errors | wrong |")
out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for case, title in rate_cases:
    for s in servers:
        rate = med(s, case, "conn_per_s")
        if rate is None:
            continue
        p99 = med(s, case, "p99_us")
        note = f" (died {died[(s, case)]}x)" if (s, case) in died else ""
        out.append(f"| {title} | {s}{note} | {rate:.0f} | {times(paired(s, 'c_epoll', case, 'conn_per_s'))} | "
                   f"{ms(med(s, case, 'p50_us'))} | {ms(p99)} | {times(paired(s, 'c_epoll', case, 'p99_us'))} | "
                   f"{ms(med(s, case, 'max_us'))} | {total(s, case, 'errors')} | {total(s, case, 'wrong')} |")
out.append("")
out.append("| idle clients | server | bytes per idle client | rate alone (conn/s) | rate during | during vs alone | p99 ms during | idle failed/lost | errors |")
out.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for case in ("idle1000", "idle10000"):
    for s in servers:
        per = med(s, case, "bytes_per_idle", "idle")
        if per is None and (s, case) not in died:
            continue
        rate = med(s, case, "conn_per_s")
        kind = " (Pss of all processes)" if s == "socat" else ""
        note = f" (died {died[(s, case)]}x)" if (s, case) in died else ""
        failed = total(s, case, "failed", "idle") + total(s, case, "lost", "idle")
        alone = med(s, case, "conn_per_s", "alone")
        during = med_ratio(s, case, "conn_per_s", "alone")
        out.append(f"| {case[4:]} | {s}{note} | {per if per is None else f'{per:.0f}'}{kind} | "
                   f"{alone if alone is None else f'{alone:.0f}'} | "
                   f"{rate if rate is None else f'{rate:.0f}'} | {'-' if during is None else f'{during:.2f}x'} | "
                   f"{ms(med(s, case, 'p99_us'))} | {failed} | {total(s, case, 'errors')} |")
out.append("")
out.append("| server | system calls per connection, concurrency 1 | concurrency 16 |")
out.append("|---|---:|---:|")
for s in servers:
    c1, c16 = syscalls.get((s, "syscalls_c1")), syscalls.get((s, "syscalls_c16"))
    out.append(f"| {s} | {'-' if c1 is None else f'{c1:.1f}'} | {'-' if c16 is None else f'{c16:.1f}'} |")

hf = os.path.join(results, "hyperfine.json")
if os.path.exists(hf):
    data = json.load(open(hf))["results"]
    out.append("")
    out.append("| program | median ms | mean ms | min ms | vs plain C | vs C with locale |")
    out.append("|---|---:|---:|---:|---:|---:|")
    times = {os.path.basename(r["command"]): r for r in data}
    plain = times.get("write107", {}).get("median")
    localed = times.get("write107_locale", {}).get("median")
    for name, r in times.items():
        out.append(f"| {name} | {r['median'] * 1000:.3f} | {r['mean'] * 1000:.3f} | "
                   f"{r['min'] * 1000:.3f} | {ratio(r['median'], plain)} | {ratio(r['median'], localed)} |")

if "talvoren" in servers:
    out.append("")
    out.append("Targets for talvoren:")
    def check(text, value, limit, higher=True):
        if value is None:
            out.append(f"- {text}: no figure")
            return
        ok = value >= limit if higher else value <= limit
        out.append(f"- {text}: {value:.2f} ({'met' if ok else 'missed'}; {'>=' if higher else '<='} {limit})")
    for case in ("c1", "c16", "c128"):
        for other, limit in (("c_epoll", 0.95), ("asyncio", 3), ("socat", 5)):
            check(f"{case} conn/s vs {other}", paired("talvoren", other, case, "conn_per_s"), limit)
        check(f"{case} p99 vs c_epoll", paired("talvoren", "c_epoll", case, "p99_us"), 1.1,
              higher=False)
    per = med("talvoren", "idle10000", "bytes_per_idle", "idle")
    check("bytes per idle client at 10,000", per, 1024, higher=False)
    check("rate with 10,000 idle vs without", med_ratio("talvoren", "idle10000", "conn_per_s", "alone"), 0.9)
    for c in ("syscalls_c1", "syscalls_c16"):
        t, b = syscalls.get(("talvoren", c)), syscalls.get(("c_epoll", c))
        check(f"{c} minus c_epoll's", t - b if t is not None and b is not None else None, 2, higher=False)
    if os.path.exists(hf):
        orv = times.get("orvaline", {}).get("median")
        check("orvaline wall time vs plain C", orv / plain if orv and plain else None, 1.05, higher=False)

text = "\n".join(out)
open(os.path.join(results, "table.md"), "w").write(text + "\n")
print(text)
EOF
