#!/usr/bin/env bash
# The service's unit and options file, read as text (there is no systemd to
# run them here): a real-time main loop is allowed (LimitRTPRIO=,
# LimitMEMLOCK=, no setting that forbids SCHED_FIFO, mlockall or pinning)
# and the package's options run a cycle, not the free-running loop, with the
# link and the Modbus server on loopback.
#
#   unit_file_test.sh <packaging folder>
set -euo pipefail
dir="${1:?usage: unit_file_test.sh <packaging folder>}"
unit="$dir/veltrona.service.in"
defaults="$dir/veltrona.default"
failed=0
fail() { echo "unit file test: $*" >&2; failed=1; }

# The last assignment of a setting in the unit wins, as systemd reads it.
setting() { sed -n "s/^$1=//p" "$unit" | tail -1; }

rtprio="$(setting LimitRTPRIO)"
case "$rtprio" in
  infinity) ;;
  ''|*[!0-9]*) fail "LimitRTPRIO= is '${rtprio}': no real-time priority allowed" ;;
  *) [ "$rtprio" -ge 99 ] || fail "LimitRTPRIO=$rtprio is below the highest -PRIORITY= (99)" ;;
esac
[ "$(setting LimitMEMLOCK)" = infinity ] \
  || fail "LimitMEMLOCK= is '$(setting LimitMEMLOCK)', not infinity: mlockall would be refused"

# Settings that would forbid a real-time main loop, and the values that do.
case "$(setting RestrictRealtime)" in
  ''|no|false|0|off) ;;
  *) fail "RestrictRealtime=$(setting RestrictRealtime) forbids SCHED_FIFO" ;;
esac
for s in CPUSchedulingPolicy CPUAffinity NoExecPaths; do
  [ -z "$(setting "$s")" ] || fail "$s= set in the unit: the run-time sets its own main loop"
done
# A capability bounding set is no obstacle (the limits above need none), but
# a system call filter must let the calls through: @system-service holds
# @resources (sched_setscheduler, sched_setaffinity) and @memlock (mlockall).
while IFS= read -r filter; do
  case "$filter" in
    '~'*) for call in sched_setscheduler sched_setaffinity mlockall @resources @memlock; do
            case " ${filter#\~} " in *" $call "*) fail "SystemCallFilter= denies $call" ;; esac
          done ;;
    *) for word in $filter; do
         case "$word" in @system-service|@resources|@memlock|@default|@basic-io|@io-event|@network-io|@file-system|@process|@signal|@timer|@ipc|@sync) ;;
           *) fail "SystemCallFilter=$filter: $word is not known to allow the real-time calls" ;;
         esac
       done
       case " $filter " in *" @system-service "*|*" @resources "*) ;; *) fail "SystemCallFilter=$filter lets no sched_setscheduler through" ;; esac ;;
  esac
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")

# The options file runs a cycle; the options file and the unit agree on the
# variable.
options="$(sed -n 's/^VELTRONA_OPTIONS="\(.*\)"$/\1/p' "$defaults")"
[ -n "$options" ] || fail "no VELTRONA_OPTIONS=\"...\" line in veltrona.default"
case " $options " in
  *" -CYCLE=0 "*) fail "veltrona.default runs the free-running loop (-CYCLE=0)" ;;
  *" -CYCLE="[1-9]*) ;;
  *) fail "veltrona.default runs no cycle (no -CYCLE=): the free-running loop takes a whole processor" ;;
esac
# The programming link has no authentication and the Modbus server none
# either: on this machine only, unless the options file is changed; the web
# server (password protected) on every interface.
for own in -LINKBIND=127.0.0.1 -MODBUSBIND=127.0.0.1; do
  case " $options " in *" $own "*) ;; *) fail "veltrona.default lacks $own" ;; esac
done
case " $options " in *" -BIND="*|*" -WEBBIND="*) fail "veltrona.default narrows the web server's address" ;; esac
grep -q '^ExecStart=.*\$VELTRONA_OPTIONS' "$unit" || fail "ExecStart= does not pass \$VELTRONA_OPTIONS"

[ "$failed" -eq 0 ] || exit 1
echo "unit file test: real-time allowed (LimitRTPRIO=$rtprio, LimitMEMLOCK=infinity); options run a cycle, link and Modbus on loopback"
