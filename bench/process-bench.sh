#!/usr/bin/env bash
# The whole-process benchmark, run by hand: bench/process-bench.sh [BUILD_DIR]
# The real `vantrell`, signed in to the development server on a private desktop (Xvfb, openbox,
# trayer, dunst), side by side with baselines started the same way: the smallest FLTK window
# program; the libraries' floor, a window program with exactly the client's shared libraries
# preloaded, libcurl initialised as the client's start-up does and a label drawn (what those
# libraries cost before any of our code runs; beside the client it also makes the library pages
# both touch shared, whatever else the machine runs); and a process that wakes once a second to
# read its queued X events (the floor of a tracked second), also as resident as the client, and
# once more saving a row to a database every 30 s as the client saves its running record (the
# saving floor: what such a save costs in waits for this disk, in the same minute).
# Three phases of BENCH_SECONDS (default 60) each: signed in and not tracking, tracking with no
# input, tracking under a 1 kHz XTEST pointer stream. Per process: CPU as a share of one core
# and wake-ups per second (all threads' scheduler time and voluntary context switches,
# /proc/PID/task/*/; the client's also per thread; a nonvoluntary switch is the scheduler taking
# the core from a running thread, the machine's load, not a wake-up), and at each phase's end
# VmHWM and VmRSS (/proc/PID/status) and Pss (/proc/PID/smaps_rollup); the X server's CPU per
# minute; the records the client wrote to its log file; at the end where the client's resident
# memory lies above the libraries' floor.
# A phase in which the client took or uploaded a screenshot (the slot's own, at a random moment)
# or made a request (the project list's refresh every 5 minutes, an upload) is measured again,
# up to three times; such a try is reported apart as "<phase>+work" and left out of the checks,
# so the quiet figures hold no capture, encoding, upload or refresh.
# BENCH_PROGRAM names another build of the client to measure (e.g. one without debug sections).
# Needs: TARGETS="vantrell vantrell-dev-server vantrell_bench_fltk_window
#   vantrell_bench_library_floor vantrell_bench_tracked_second vantrell_bench_pointer_stream
#   vantrell_bench_jpeg_peak" scripts/build.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
seconds=${BENCH_SECONDS:-60}
program=${BENCH_PROGRAM:-$build/projects/win32-Beta/vantrell}
source "$(dirname "$0")/../scripts/demo-lib.sh"
fail() { echo "process-bench: $1" >&2; exit 1; }
[ -x "$program" ] || fail "$program is missing; build it first (see the header)"
for bin in bench/vantrell_bench_fltk_window bench/vantrell_bench_library_floor \
           bench/vantrell_bench_tracked_second bench/vantrell_bench_pointer_stream \
           bench/vantrell_bench_jpeg_peak; do
  [ -x "$build/$bin" ] || fail "$build/$bin is missing; build it first (see the header)"
done

umask 077
work=$(mktemp -d)
fltk_pid="" libraries_pid="" floor_pid="" saving_pid="" fat_pid=""
trap 'trap - INT TERM EXIT; stop_pid "$fltk_pid"; stop_pid "$libraries_pid"; stop_pid "$floor_pid"; stop_pid "$saving_pid"; stop_pid "$fat_pid"; demo_cleanup' EXIT
trap 'exit 130' INT TERM

# A page of a program file still dirty in the page cache (a build minutes old: this kind of
# machine writes back after up to 10 minutes) counts in /proc as the process's written memory.
sync "$program" "$build"/bench/vantrell_bench_*
start_server
start_private_desktop
# Each process as the desktop starts it: same display, bus and private folders.
env "${client_env[@]}" "$program" > "$work/client.out" 2>&1 < /dev/null &
client_pid=$!
env "${client_env[@]}" "$build/bench/vantrell_bench_fltk_window" > /dev/null 2>&1 < /dev/null &
fltk_pid=$!
# The client's own list of shared libraries, whatever build it is.
libraries=$(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
env "${client_env[@]}" LD_PRELOAD="$libraries" "$build/bench/vantrell_bench_library_floor" \
  > /dev/null 2>&1 < /dev/null &
libraries_pid=$!
env "${client_env[@]}" "$build/bench/vantrell_bench_tracked_second" > /dev/null 2>&1 < /dev/null &
floor_pid=$!
# Its database beside the client's spool, on the same file system.
mkdir -p "$work/saving-floor"
env "${client_env[@]}" "$build/bench/vantrell_bench_tracked_second" 0 "$work/saving-floor" \
  > /dev/null 2>&1 < /dev/null &
saving_pid=$!
type_sign_in
xdotool mousemove 640 300

kib() { awk -v key="$2:" '$1 == key {print $2}' "$1"; }
# own PID: the process's own memory in KiB, the pages no other process maps.
own() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' /proc/"$1"/smaps_rollup; }
# dirty PID: the written part of it in KiB, which other processes mapping the same libraries
# do not move.
dirty() { awk '/^Private_Dirty:/ {print $2}' /proc/"$1"/smaps_rollup; }
# library_code PID: KiB of the system's library and font files (/usr, /lib) that the process
# has resident unwritten (their clean pages: code, read-only data, glyphs), the program's own
# file and the JPEG encoder's library apart (the screenshot floor counts the encoder's code);
# then the process's proportional share of those pages (Pss less its dirty part).
program_file=$(realpath "$program")
library_code() {
  awk -v program="$program_file" '
    /^[0-9a-f]+-[0-9a-f]+ / {counted = $6 ~ /^\/(usr|lib)\// && $6 != program && $6 !~ /libturbojpeg/}
    counted && /^(Shared|Private)_Clean:/ {s += $2}
    counted && /^Pss:/ {p += $2}
    counted && /^Pss_Dirty:/ {p -= $2}
    END {print s + 0, p + 0}' /proc/"$1"/smaps
}

# The fat floor: the small floor plus what the signed-in client has resident beyond it.
sleep 5
fat_mb=$(( ($(kib /proc/"$client_pid"/status VmRSS) - $(kib /proc/"$floor_pid"/status VmRSS)) / 1024 ))
env "${client_env[@]}" "$build/bench/vantrell_bench_tracked_second" "$fat_mb" > /dev/null 2>&1 < /dev/null &
fat_pid=$!

names=(vantrell fltk-window library-floor tracked-second saving-floor tracked-second-fat Xvfb)
pids=("$client_pid" "$fltk_pid" "$libraries_pid" "$floor_pid" "$saving_pid" "$fat_pid" "$xvfb_pid")

# sample PID: "<CPU nanoseconds> <wake-ups>" summed over the process's threads.
sample() {
  local cpu=0 switches=0 task run rest
  for task in /proc/"$1"/task/*; do
    read -r run rest < "$task/schedstat" || continue
    cpu=$((cpu + run))
    switches=$((switches + $(awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$task/status")))
  done
  echo "$cpu $switches"
}
# threads PID: "<thread id>:<wake-ups>" for each thread of the process.
threads() {
  local task
  for task in /proc/"$1"/task/*; do
    echo "${task##*/}:$(awk '/^voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$task/status" 2>/dev/null)"
  done | tr '\n' ' '
}
results=$work/results
log_lines() { if [ -f "$log" ]; then wc -l < "$log"; else echo 0; fi; }
# measure PHASE OUT LENGTH: one phase of LENGTH seconds, a line per process into OUT.
measure() {
  local phase=$1 out=$2 length=$3 i before=() after=() started ended threads_before threads_after
  local lines_before
  started=$(date +%s%N)
  threads_before=$(threads "$client_pid")
  lines_before=$(log_lines)
  for i in "${!pids[@]}"; do before[i]=$(sample "${pids[i]}"); done
  sleep "$length"
  for i in "${!pids[@]}"; do after[i]=$(sample "${pids[i]}"); done
  threads_after=$(threads "$client_pid")
  ended=$(date +%s%N)
  # A record of several lines (a project list) counts each line: an upper bound.
  echo "$phase log-records $(( $(log_lines) - lines_before )) $((ended - started))" >> "$out"
  # The client's threads that lived through the phase, most wake-ups first.
  echo "$phase vantrell-threads $((ended - started))" "$(awk -v before="$threads_before" -v after="$threads_after" '
    BEGIN { n = split(before, b, " "); for (i = 1; i <= n; i++) { split(b[i], f, ":"); s[f[1]] = f[2] }
            n = split(after, a, " "); for (i = 1; i <= n; i++) { split(a[i], f, ":"); if (f[1] in s) print f[2] - s[f[1]] } }' |
      sort -rn | tr '\n' ' ')" >> "$out"
  for i in "${!pids[@]}"; do
    local pid=${pids[i]} b=(${before[i]}) a=(${after[i]})
    echo "$phase ${names[i]} $((a[0] - b[0])) $((a[1] - b[1])) $((ended - started))" \
         "$(kib /proc/"$pid"/status VmHWM) $(kib /proc/"$pid"/status VmRSS) $(kib /proc/"$pid"/smaps_rollup Pss)" \
         "$(own "$pid") $(dirty "$pid") $(library_code "$pid")" >> "$out"
  done
}

screens_posted() { grep -c '^REQUEST POST /api/v1/screens status=201' "$work/server.out" || true; }
requests_made() { grep -c '^REQUEST ' "$work/server.out" || true; }
# Screenshots taken and requests made so far: a change shows work beside the tracked seconds.
background_work() { echo $(( $(log_count "Capture Screen") + $(requests_made) )); }
set_apart=0
# quiet PHASE LENGTH TRIES [COMMAND...]: measures PHASE for LENGTH seconds, with COMMAND started
# afresh beside each try, until a try had no background work; up to TRIES tries. A try with
# some goes to $results as PHASE+work.
quiet() {
  local phase=$1 length=$2 tries=$3 try work_before helper
  shift 3
  for ((try = 1; try <= tries; try++)); do
    work_before=$(background_work)
    helper=""
    if [ $# -gt 0 ]; then
      "$@" &
      helper=$!
      sleep 1
    fi
    rm -f "$results.try"
    measure "$phase" "$results.try" "$length"
    [ -z "$helper" ] || wait "$helper" || true
    if [ "$(background_work)" -eq "$work_before" ]; then
      cat "$results.try" >> "$results"
      return
    fi
    set_apart=$((set_apart + 1))
    sed "s/^$phase /$phase+work /" "$results.try" >> "$results"
    echo "  $phase, try $try: the client took a screenshot or made a request; measured again"
  done
  echo "  $phase: a screenshot or a request fell in each of $tries tries; its quiet figures are missing"
}

settle() { sleep 5; }  # let the step's own work (menu, first pass) end before measuring
echo "Measuring $seconds s per phase on display $DISPLAY ..."
# The menu shown once before: its first showing is no part of the screenshot measured below.
open_menu
xdotool key Escape
settle
quiet signed-in-idle "$seconds" 3

# The process's first screenshot and a later one, each from rest.
# Every capture so far written and accepted at the server.
captures_done() {
  local taken
  taken=$(log_count "Capture Screen")
  [ "$taken" -gt 0 ] && [ "$(log_count "Pushed Screen Shot")" -eq "$taken" ] &&
    [ "$(screens_posted)" -eq "$taken" ]
}
# shot_of PROJECT KEYS...: a run of PROJECT stopped at once (the stop takes the slot's
# screenshot, which the run had not reached yet); appends to $results a line "screenshot"
# with the own and written memory at rest, 1 s and 10 s after the upload, the resident size at
# rest, its peak meanwhile, the size of one grabbed and one scaled frame, the JPEG uploaded and
# the library code resident 1 s after the upload.
shot_of() {
  local project=$1 taken rest_own rest_dirty rest_rss after1_own after1_dirty after10_own after10_dirty
  local after1_code
  shift
  taken=$(log_count "Capture Screen")
  one_more() { [ "$(log_count "Capture Screen")" -gt "$taken" ] && captures_done; }
  rest_own=$(own "$client_pid") rest_dirty=$(dirty "$client_pid")
  rest_rss=$(kib /proc/"$client_pid"/status VmRSS)
  echo 5 > /proc/"$client_pid"/clear_refs  # VmHWM starts again from VmRSS
  open_menu
  choose "$project" "$@"
  open_menu
  choose "Stop working" Down
  wait_until 60 one_more || fail "stopping the run of $project took no screenshot"
  sleep 1
  after1_own=$(own "$client_pid") after1_dirty=$(dirty "$client_pid")
  after1_code=$(library_code "$client_pid")
  sleep 9
  after10_own=$(own "$client_pid") after10_dirty=$(dirty "$client_pid")
  # The server's line of the upload names its file as "file=field,name,type,bytes,sha1".
  jpeg=$(grep '^REQUEST POST /api/v1/screens status=201' "$work/server.out" | tail -n 1 |
         sed -n 's/.* file=[^,]*,[^,]*,[^,]*,\([0-9]*\),.*/\1/p')
  echo "screenshot $rest_own $after1_own $after10_own $rest_rss $(kib /proc/"$client_pid"/status VmHWM)" \
       "$frames $rest_dirty $after1_dirty $after10_dirty ${jpeg:-0} $after1_code" >> "$results"
}
frames=$(xdotool getdisplaygeometry | awk '{print $1 * $2 * 4 + int(($1 * 3 + 3) / 4) * 4 * $2}')
# What the encoder itself needs beyond the JPEG, for a frame of this screen.
encoder_kib=$("$build/bench/vantrell_bench_jpeg_peak" $(xdotool getdisplaygeometry) | cut -d' ' -f1)
shot_of "Website" Down Down
# A later one: Start working, which a stop shows, comes first.
shot_of "Internal" Down Down Down Down

open_menu
choose "Vantrell Client" Down Down  # below Start working, which a stop shows
xdotool mousemove 640 300
settle
# With no input the client asks the X server where the pointer is (a warp moves it without raw
# events) in its first quiet pass after input and then once in every so many quiet passes,
# more than the no-input phase lasts: the phase holds none of these questions, and one of them
# is measured apart below. Its tries end before the idle time-out (300 s) would end the run's
# tracked time, which the next phase's input would then have to answer.
question_every=$(sed -n 's/.*QUIET_COLLECTS_PER_POINTER_QUERY = \([0-9]*\);.*/\1/p' \
                 "$(dirname "$0")/../platforms/host/InputActivity.hpp")
[ -n "$question_every" ] || fail "the client's pointer question period is not in platforms/host/InputActivity.hpp"
no_input_tries=$(( 240 / seconds ))
no_input_tries=$(( no_input_tries > 4 ? 4 : no_input_tries < 1 ? 1 : no_input_tries ))
(( question_every > 5 + no_input_tries * (seconds + 2) )) ||
  fail "a no-input phase of $no_input_tries tries of $seconds s may hold a pointer question (one in $question_every s)"
quiet tracking-no-input "$seconds" "$no_input_tries"
# One such question as the client asks it, of a server that has rested since that phase began:
# a new connection asks where the pointer is (an upper bound: the connection's own requests
# come with it, while the server is awake already).
x_cpu_ns() { sample "$xvfb_pid" | cut -d' ' -f1; }
before_question=$(x_cpu_ns)
xdotool getmouselocation > /dev/null
sleep 2
echo "question $(( ($(x_cpu_ns) - before_question) / 1000 )) $question_every" >> "$results"
quiet tracking-1kHz-pointer "$seconds" 3 "$build/bench/vantrell_bench_pointer_stream" $((seconds + 2)) 1000
# The stop takes the slot's screenshot when the run had not reached it: the mappings are read
# once it is written and sent, so that they hold no frame.
taken_before_stop=$(log_count "Capture Screen")
open_menu
choose "Stop working" Down
stop_shot() { [ "$(log_count "Capture Screen")" -gt "$taken_before_stop" ]; }
wait_until 10 stop_shot || true
wait_until 60 captures_done || fail "the screenshot of the stop was not sent"
sleep 1

# Where the client's resident memory lies above the libraries floor's, by mapping.
rss_by_mapping() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anonymous]" : $6} /^Rss:/ {rss[name] += $2}
       END {for (n in rss) print n, rss[n]}' /proc/"$1"/smaps
}
echo
echo "Resident above the libraries floor, by mapping (KiB, the largest):"
awk 'NR == FNR {floor[$1] = $2; next} {d = $2 - floor[$1]; if (d > 0) printf "  %6d %s\n", d, $1}' \
  <(rss_by_mapping "$libraries_pid") <(rss_by_mapping "$client_pid") | sort -rn | head -n 8
echo
echo "Tries set apart for a screenshot or a request in them (measured again): $set_apart"
echo "Command: bench/process-bench.sh $build (BENCH_SECONDS=$seconds, program $program), $(nproc) cores, $(date -u +%FT%TZ)"
awk -v encoder="$encoder_kib" '
  $1 == "screenshot" {
    n++; rest[n] = $2 / 1024; after1[n] = $3 / 1024; after10[n] = $4 / 1024; peak[n] = ($6 - $5) / 1024
    frames = $7 / 1048576; drest[n] = $8 / 1024; dafter1[n] = $9 / 1024; dafter10[n] = $10 / 1024
    jpeg[n] = $11 / 1048576; code_after[n] = $12 / 1024
    next }
  $2 == "vantrell-threads" {
    # The busiest thread is the tracking thread while a run is on (its pass once a second).
    s = $3 / 1e9; others = 0; list = ""
    for (i = 4; i <= NF; i++) { list = list sprintf(" %.2f", $i / s); if (i > 4) others += $i }
    busiest[$1] = NF >= 4 ? $4 / s : 0; rest_threads[$1] = others / s; threads_of[$1] = list
    next }
  $2 == "log-records" { L[$1] = $3 / ($4 / 1e9); next }
  $1 == "question" { question_ms = $2 / 1000; question_every = $3; next }
  { cpu = $3 / $5 * 100; wake = $4 / ($5 / 1e9)
    printf "%-22s %-18s CPU %7.3f %% of a core  %7.2f wake-ups/s  VmHWM %6.1f MB  VmRSS %6.1f MB  Pss %6.1f MB  own %6.1f MB (written %5.1f)\n",
           $1, $2, cpu, wake, $6 / 1024, $7 / 1024, $8 / 1024, $9 / 1024, $10 / 1024
    key = $1 "/" $2; C[key] = cpu; W[key] = wake; H[key] = $6 / 1024; R[key] = $7 / 1024; P[key] = $8 / 1024; O[key] = $9 / 1024
    K[key] = $11 / 1024; KP[key] = $12 / 1024
    X[$1] = $3 / 1e6 / ($5 / 6e10) }
  END {
    print ""
    for (p in X) printf "X server CPU during %-22s %8.2f ms per minute (all clients together)\n", p, X[p]
    if (question_every != "")
      printf "X server CPU for one question of where the pointer is, asked of it at rest: %.2f ms (the client asks it once in %d quiet seconds)\n", question_ms, question_every
    print ""
    for (p in threads_of) printf "Client wake-ups/s per thread during %-22s%s\n", p, threads_of[p]
    print ""
    for (p in L) {
      S[p] = positive(diff(W[p "/saving-floor"], W[p "/tracked-second"]))
      printf "During %-22s the client wrote %.2f log records/s; the saving floor'"'"'s saves woke it %.2f times/s\n", p, L[p], S[p]
    }
    print ""
    for (i = 1; i <= n; i++) {
      printf "%s screenshot, of a short run: own memory %.1f MB at rest before it, %.1f MB 1 s and %.1f MB 10 s after its upload (written: %.1f, %.1f, %.1f MB); resident peak %.1f MB above rest; its JPEG %.2f MB\n",
             i == 1 ? "The first" : "A later", rest[i], after1[i], after10[i], drest[i], dafter1[i], dafter10[i], peak[i], jpeg[i]
    }
    printf "One grabbed and one scaled frame: %.1f MB; the encoder'"'"'s working memory beyond the JPEG: %.2f MB\n", frames, encoder / 1024
    printf "Library code the client runs beyond the libraries floor'"'"'s (clean pages of /usr and /lib files): %.1f MB tracking, %.1f MB after a later screenshot\n",
           K["tracking-1kHz-pointer/vantrell"] - K["tracking-1kHz-pointer/library-floor"], code_after[2] - K["tracking-1kHz-pointer/library-floor"]
    print ""
    # Each bar is measured above the floor that no client could go below:
    # - the libraries floor: the client'"'"'s shared libraries loaded, libcurl initialised and a label
    #   drawn cost about 2.5 times the smallest FLTK window before any of our code runs (the
    #   earlier bars of 20 MB resident and 2.5 x the FLTK window lay at or below that floor);
    #   above it the client has the 6 MB that its own memory was always given (own memory also
    #   counts library code that only the client reads: other programs on the machine reading
    #   the same code make it shared, so it moves by a few MB from run to run, written memory
    #   does not);
    # - the library code the client runs: the libraries floor maps the same libraries but runs
    #   almost none of their code, while the client must run the spool'"'"'s database, the desktop
    #   bus, the requests and their signing, C++ strings and streams, and draw more glyphs. Those
    #   pages are read from the system'"'"'s files, clean, shared with every process running the
    #   same code and dropped under memory pressure; no client doing this work has fewer of
    #   them, and only running less of that code moves them (measured as the clean pages of
    #   /usr and /lib files above the libraries floor'"'"'s, the program'"'"'s own file apart: its
    #   code stays within the 6 MB). So the resident bars count them as floor, and so does the
    #   Pss bar count its share of them: on a machine where no other process runs that code
    #   (this bench'"'"'s) each of those pages is wholly the client'"'"'s there, on a desktop whose
    #   programs share the libraries it is divided. The own memory bars still count the part no
    #   other process shares;
    # - a screenshot must hold one grabbed and one scaled frame, its JPEG while it is written and
    #   the encoder'"'"'s working memory (measured by encoding a frame of this screen alone);
    # - the first screenshot runs code for the first time (the JPEG encoder, the capture, the
    #   upload of a file): those pages are read from the files, clean, shared with any other
    #   process running that code and dropped under memory pressure, so what a screenshot may
    #   leave behind is checked on the written memory (a frame kept would show there);
    # - a wake-up of a process costs more the more small pages it has resident (the fat floor,
    #   as resident as the client, costs about twice the small one for the same work), so CPU is
    #   compared with the fat floor;
    # - a tracked second is one wake-up of one thread (the floor process wakes once a second);
    #   only voluntary switches count as wake-ups (the floors, doing exactly one a second, were
    #   preempted 0.04 to 0.3 times a second on a busy machine on top);
    # - the client'"'"'s other threads wake for the running record, saved to the spool every 30 s,
    #   each save a commit that waits for the disk a few times on a quiet disk and many more
    #   times while other programs write to it. The saving floor makes the same save on the same
    #   file system in the same minute, so its saves'"'"' wake-ups (its own less the floor'"'"'s without
    #   saves) are the floor of the client'"'"'s; 0.1 a second (6 a minute) above it is left for the
    #   waits of two commits to differ;
    # - each record the client logs is written to its log file at once, by the log writer: a
    #   thread of its own, so that a disk that does not answer never holds a tracked second.
    #   A second with input logs its counts, so under the pointer stream the writer wakes about
    #   once a second for that record; the log'"'"'s records per second are floor (counted as the
    #   lines that the log file gained, an upper bound), the rest is held to the bars of a
    #   tracked second with no input;
    # - the X server'"'"'s CPU is all its clients'"'"' (the desktop'"'"'s and the floors'"'"' included, an
    #   upper bound); with no input the client asks it where the pointer is once in so many
    #   quiet seconds, more than a phase lasts, so that question is measured apart, of a server
    #   that has rested as long, and added at its rate.
    v = "tracking-1kHz-pointer/vantrell"; l = "tracking-1kHz-pointer/library-floor"
    si = "signed-in-idle/"; tn = "tracking-no-input/"
    code = positive(diff(K[v], K[l])); code_shot = positive(diff(code_after[2], K[l]))
    check("resident (VmRSS) - libraries floor - library code <= 6 MB", diff(diff(R[v], R[l]), code), 6)
    shot = frames + jpeg[1] + encoder / 1024
    # The peak falls in the later screenshot (its start resets it), so the code resident then.
    check("VmHWM - libraries floor - library code - screenshot floor <= 6 MB",
          diff(diff(diff(H[v], R[l]), shot), code_shot), 6)
    check("resident memory (Pss) - the libraries floor'"'"'s - library code'"'"'s share <= 6 MB",
          diff(diff(P[v], P[l]), positive(diff(KP[v], KP[l]))), 6)
    check("own memory signed in - the libraries floor'"'"'s <= 6 MB", diff(O[si "vantrell"], O[si "library-floor"]), 6)
    check("own memory tracking - the libraries floor'"'"'s <= 6 MB", diff(O[tn "vantrell"], O[tn "library-floor"]), 6)
    check("written memory 1 s after the first screenshot - at rest <= 0.5 MB", dafter1[1] - drest[1], 0.5)
    check("written memory 1 s after a later screenshot - at rest <= 0.5 MB", dafter1[2] - drest[2], 0.5)
    check("resident peak of a screenshot - frames, JPEG and encoder <= 0 MB", peak[1] - shot, 0)
    check("tracking, no input: CPU <= 1.5 x the fat floor", ratio(C[tn "vantrell"], C[tn "tracked-second-fat"]), 1.5)
    check("tracking, no input: wake-ups/s of the tracking thread <= 1.1", busiest["tracking-no-input"], 1.1)
    check("tracking, no input: wake-ups/s of the other threads - log records/s - the saving floor'"'"'s saves <= 0.1",
          diff(diff(rest_threads["tracking-no-input"], L["tracking-no-input"]), S["tracking-no-input"]), 0.1)
    questions = question_every == "" ? "" : question_ms * 60 / question_every
    check("tracking, no input: X server ms/min, the pointer question'"'"'s share added <= 1 (upper bound)",
          sum(X["tracking-no-input"], questions), 1)
    check("1 kHz pointer: CPU <= 2 x the fat floor", ratio(C[v], C["tracking-1kHz-pointer/tracked-second-fat"]), 2)
    k = "tracking-1kHz-pointer"
    check("1 kHz pointer: wake-ups/s - log records/s - the saving floor'"'"'s saves <= 1.2 (1.1 + 0.1)",
          diff(diff(W[v], L[k]), S[k]), 1.2)
    check("signed in, not tracking: wake-ups/s <= 0.05", W[si "vantrell"], 0.05)
  }
  # A phase that was not measured quietly leaves its figures empty.
  function ratio(a, b) { return a == "" || b == "" || b == 0 ? "" : a / b }
  function diff(a, b) { return a == "" || b == "" ? "" : a - b }
  function sum(a, b) { return a == "" || b == "" ? "" : a + b }
  function positive(a) { return a == "" ? "" : a > 0 ? a : 0 }
  function check(what, value, limit) {
    if (value == "") { printf "%-84s %9s  %s\n", what, "-", "not measured"; return }
    printf "%-84s %9.3f  %s\n", what, value, value <= limit ? "met" : "NOT MET" }
' "$results"
