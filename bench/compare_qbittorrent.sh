#!/bin/bash
# Idle cost of qbittorrent-nox (Debian's, on the same libtorrent) holding the
# same small seeding torrents as engine_scale_bench, for comparison with it.
#
#   bench/compare_qbittorrent.sh [torrents=10000] [seconds=60] [engine_scale_bench]
#
# Prints qbittorrent-nox's CPU per second and RSS once every torrent seeds,
# without and then with a Web UI client polling for changes each second; with
# the path of engine_scale_bench it then runs that with the same count.
#
# Strictly loopback: qbittorrent-nox runs in a network namespace of its own
# that has nothing but lo (needs root for unshare), and its configuration,
# written before its first start in a temporary HOME, turns off DHT, LSD,
# PeX, UPnP/NAT-PMP and peer country lookups and binds the Web UI to
# 127.0.0.1.
set -euo pipefail

COUNT=${1:-10000}
SECONDS_IDLE=${2:-60}
ENGINE_BENCH=${3:-}
WEBUI_PORT=18089
PEER_PORT=18090

command -v qbittorrent-nox >/dev/null || { echo "qbittorrent-nox is not installed" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root for its own network namespace (unshare -n)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/tvf-qbt-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home/.config/qBittorrent" "$WORK/data" "$WORK/torrents"

cat >"$WORK/home/.config/qBittorrent/qBittorrent.conf" <<EOF
[LegalNotice]
Accepted=true

[BitTorrent]
Session\DHTEnabled=false
Session\LSDEnabled=false
Session\PeXEnabled=false
Session\Interface=lo
Session\InterfaceName=lo
Session\InterfaceAddress=127.0.0.1
Session\Port=$PEER_PORT
Session\AddTrackersEnabled=false
Session\DefaultSavePath=$WORK/data
Session\TempPathEnabled=false

[Network]
PortForwardingEnabled=false

[Preferences]
Bittorrent\DHT=false
Bittorrent\LSD=false
Bittorrent\PeX=false
Connection\UPnP=false
Connection\Interface=lo
Connection\InterfaceAddress=127.0.0.1
Connection\ResolvePeerCountries=false
WebUI\Address=127.0.0.1
WebUI\Port=$WEBUI_PORT
WebUI\LocalHostAuth=false
WebUI\UseUPnP=false
WebUI\CSRFProtection=false
EOF

echo "making $COUNT torrents..."
python3 - "$COUNT" "$WORK" <<'EOF'
import hashlib, sys
count, work = int(sys.argv[1]), sys.argv[2]
def benc(v):
    if isinstance(v, int): return b"i%de" % v
    if isinstance(v, bytes): return b"%d:%s" % (len(v), v)
    if isinstance(v, str): return benc(v.encode())
    if isinstance(v, dict):
        return b"d" + b"".join(benc(k) + benc(v[k]) for k in sorted(v)) + b"e"
    raise TypeError(v)
for i in range(count):
    name = "t%d.bin" % i
    data = ("payload %d" % i).encode() + b"x" * 1000
    open("%s/data/%s" % (work, name), "wb").write(data)
    info = {"length": len(data), "name": name, "piece length": 16384,
            "pieces": hashlib.sha1(data).digest()}
    open("%s/torrents/%s.torrent" % (work, name), "wb").write(benc({"info": info}))
EOF

# Everything below runs in the namespace: qbittorrent-nox, the Web API calls
# and the measurement.
export WORK COUNT SECONDS_IDLE WEBUI_PORT PEER_PORT
unshare -n bash -s <<'EOS'
set -euo pipefail
ip link set lo up
API="http://127.0.0.1:$WEBUI_PORT/api/v2"
HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share" \
    XDG_CACHE_HOME="$WORK/home/.cache" \
    qbittorrent-nox --webui-port="$WEBUI_PORT" --torrenting-port="$PEER_PORT" \
    >"$WORK/qbt.log" 2>&1 &
QBT=$!
trap 'kill $QBT 2>/dev/null; wait $QBT 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    curl -s -o /dev/null "$API/app/version" && break
    sleep 0.2
done
echo "qbittorrent-nox $(curl -s "$API/app/version"), libtorrent $(curl -s "$API/app/buildInfo" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["libtorrent"])')"

T0=$(date +%s.%N)
batch=()
add() {
    local args=()
    for f in "${batch[@]}"; do args+=(-F "torrents=@$f"); done
    curl -s -o /dev/null "$API/torrents/add" "${args[@]}" -F "savepath=$WORK/data" \
        -F "skip_checking=true" -F "paused=false"
    batch=()
}
for f in "$WORK"/torrents/*.torrent; do
    batch+=("$f")
    [ ${#batch[@]} -ge 200 ] && add
done
[ ${#batch[@]} -gt 0 ] && add

# Wait until every torrent is in and none is checking or still loading.
seeding() {
    curl -s "$API/torrents/info" | python3 -c '
import json, sys
t = json.load(sys.stdin)
busy = [x for x in t if x["state"] in ("checkingUP", "checkingDL", "checkingResumeData",
                                       "metaDL", "allocating", "moving", "unknown")]
print(len(t), len(t) - len(busy))'
}
for _ in $(seq 600); do
    read -r total settled < <(seeding)
    [ "$total" -ge "$COUNT" ] && [ "$settled" -ge "$COUNT" ] && break
    sleep 1
done
T1=$(date +%s.%N)
echo "torrents in and settled       $total ($settled not busy) after $(echo "$T1 - $T0" | bc) s"
sleep 10
echo "states                        $(curl -s "$API/torrents/info" | python3 -c '
import collections, json, sys
print(dict(collections.Counter(x["state"] for x in json.load(sys.stdin))))')"

ticks() { awk '{print $14 + $15}' "/proc/$QBT/stat"; }
HZ=$(getconf CLK_TCK)
c0=$(ticks)
sleep "$SECONDS_IDLE"
c1=$(ticks)
echo "idle CPU over $SECONDS_IDLE s            $(echo "scale=1; ($c1 - $c0) * 1000 / $HZ / $SECONDS_IDLE" | bc) ms per second"
echo "RSS                           $(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$QBT/status") MiB"

# The same with a Web UI client asking for the changes once a second, as its
# page does (the first answer holds every torrent, later ones only changes).
c0=$(ticks)
python3 - "$API" "$SECONDS_IDLE" <<'PY'
import http.cookiejar, json, sys, time, urllib.parse, urllib.request
api, seconds = sys.argv[1], int(sys.argv[2])
# A session of its own (the default account), so later answers hold changes only.
web = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
web.open("%s/auth/login" % api,
         urllib.parse.urlencode({"username": "admin", "password": "adminadmin"}).encode()).read()
rid, sizes, start = 0, [], time.monotonic()
for i in range(seconds):
    with web.open("%s/sync/maindata?rid=%d" % (api, rid)) as r:
        body = r.read()
    sizes.append(len(body))
    rid = json.loads(body)["rid"]
    time.sleep(max(0.0, start + i + 1 - time.monotonic()))
later = sorted(sizes[1:])
print("polled answers (bytes)        first %d, then median %d" %
      (sizes[0], later[len(later) // 2] if later else 0))
PY
c1=$(ticks)
echo "CPU with a client polling     $(echo "scale=1; ($c1 - $c0) * 1000 / $HZ / $SECONDS_IDLE" | bc) ms per second"
echo "RSS                           $(awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$QBT/status") MiB"
EOS

if [ -n "$ENGINE_BENCH" ]; then
    echo
    echo "engine_scale_bench $COUNT $SECONDS_IDLE:"
    nice -n 10 "$ENGINE_BENCH" "$COUNT" "$SECONDS_IDLE" | grep -v "^each pass"
fi
