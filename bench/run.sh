#!/usr/bin/env bash
# Measures the updater and the install tool against standard tools doing the
# same work over the same nginx on 127.0.0.1, and prints a table of medians.
# See bench/README.md. Not a test: nothing here fails on a slow figure.
#
#   bench/run.sh                   4 x 256 MiB, 2000 small files, a 100 MiB delta, Debian's
#                                  release pairs; 3 runs
#   BENCH_QUICK=1 bench/run.sh     4 x 16 MiB, 200 small files, the 100 MiB delta and the
#                                  pairs (smoke run)
#   BENCH_PAIRS="libssl3 libc6"    Debian packages whose two newest versions in the archive
#                                  (apt-get download) make the release pairs; "" for none
#   BENCH_RUNS=5                   runs per figure (median printed; at least 3)
#   BENCH_DIR=/somewhere           parent of the scratch directory (default /tmp)
#   ZEV_BUILD_DIR=build-x          where the programs are (default build/)
#   BENCH_ONLY=apply               the staging, check and apply rows only: no delta, no pairs
#   BENCH_TOOL_BEFORE=/x/ZEVUpTool.exe  an earlier install tool, timed in the same apply runs
#                                  (row "before"), for a before-and-after figure
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEV_BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build
bin=$build/bin
for program in ZEVUpdate.exe ZEVUpTool.exe zev-publish; do
    [[ -x $bin/$program ]] || { echo "missing $bin/$program: build first (scripts/build.sh)" >&2; exit 2; }
done
for tool in nginx curl unzip md5sum unshare /usr/bin/time zstd bsdiff python3; do
    command -v "$tool" >/dev/null ||
        { echo "missing $tool: scripts/deps.sh nginx-light curl unzip time zstd bsdiff python3" >&2; exit 2; }
done

runs=${BENCH_RUNS:-3}
((runs >= 3)) || runs=3
if [[ ${BENCH_QUICK:-0} = 1 ]]; then
    large_mib=16 many_count=200 delta_mib=100
else
    large_mib=256 many_count=2000 delta_mib=100
fi
pairs=${BENCH_PAIRS-libssl3 libc6}
only_apply=0
[[ ${BENCH_ONLY:-} = apply ]] && only_apply=1 pairs=
tool_before=${BENCH_TOOL_BEFORE:-}
[[ -z $tool_before || -x $tool_before ]] || { echo "missing $tool_before" >&2; exit 2; }
# The ready notice of a staging run and the tool's hold of its result are
# fixed pauses; they are subtracted from the programs' wall times.
pause_s=7.000

# The install tool reports through a System V segment whose key file lies in
# /tmp, and the name is the same for every wallet on the machine: run in an
# IPC and mount namespace of our own with a private /tmp, so that tests or
# other runs on this machine neither disturb nor see ours.
if [[ ${1:-} != --inner ]]; then
    work=$(mktemp -d "${BENCH_DIR:-/tmp}/zev-bench.XXXXXX")
    # BENCH_KEEP=1 leaves the data, logs and figures for a closer look.
    [[ ${BENCH_KEEP:-0} = 1 ]] || trap 'rm -rf "$work"' EXIT
    # Copied now: the build may change during the run, and may lie in /tmp.
    mkdir "$work/bin"
    cp "$bin/ZEVUpdate.exe" "$bin/ZEVUpTool.exe" "$bin/zev-publish" "$work/bin/"
    trap 'exit 130' INT TERM
    isolation=none
    if unshare --ipc --mount true 2>/dev/null; then
        isolation=namespace
        ZEV_BENCH_WORK=$work ZEV_BENCH_ISOLATION=$isolation unshare --ipc --mount bash "$0" --inner
    else
        echo "bench: no namespaces (needs root): results of parallel runs may disturb the apply rows" >&2
        ZEV_BENCH_WORK=$work ZEV_BENCH_ISOLATION=$isolation bash "$0" --inner
    fi
    exit
fi

work=$ZEV_BENCH_WORK
bin=$work/bin
if [[ $ZEV_BENCH_ISOLATION = namespace ]]; then
    # /tmp becomes $work/tmp, in which $work appears again under its own name.
    inside=$work/tmp${work#/tmp}
    [[ $work = /tmp/* ]] || inside=$work/tmp
    mkdir -p "$inside"
    [[ $work = /tmp/* ]] && mount --bind "$work" "$inside"
    mount --rbind "$work/tmp" /tmp
    chmod 1777 /tmp
fi

nginx_pid=
cleanup() {
    if [[ -n $nginx_pid ]]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
log() { printf '[%4ds] %s\n' $(($(date +%s) - started)) "$*" >&2; }

# --- data --------------------------------------------------------------------

data=$work/data
mkdir -p "$data/large" "$data/many"

text_pattern() { # bytes
    # yes ends on SIGPIPE once head has enough.
    (yes 'The wallet keeps its blocks and keys in files like this one; 0123456789.' || :) |
        head -c "$1"
}

log "generating ${large_mib} MiB x 4 and ${many_count} small files in $work"
head -c $((large_mib << 20)) /dev/urandom >"$data/large/random-a.bin"
head -c $((large_mib << 20)) /dev/urandom >"$data/large/random-b.bin"
text_pattern $((large_mib << 20)) >"$data/large/text.log"
head -c $((large_mib << 20)) /dev/zero >"$data/large/zeros.dat"

# Small files: 4 to 64 KiB, half incompressible and half text, spread over
# 20 directories as a program's plugins and resources are.
head -c $((64 << 20)) /dev/urandom >"$work/random.pool"
text_pattern $((64 << 10)) >"$work/text.pool"
RANDOM=7
for ((i = 0; i < many_count; i++)); do
    dir=$data/many/dir$((i % 20))
    [[ -d $dir ]] || mkdir -p "$dir"
    kib=$((4 + RANDOM % 61))
    if ((i % 2)); then
        head -c $((kib << 10)) "$work/text.pool" >"$dir/file$i.txt"
    else
        dd if="$work/random.pool" of="$dir/file$i.bin" bs=1024 skip=$((RANDOM % 60000)) \
            count=$kib status=none
    fi
done
rm -f "$work/random.pool" "$work/text.pool"

# Delta: one file in two releases; the second changes 1 % of it, 655 bytes
# in each 64 KiB at a random place.
mkdir -p "$data/delta1" "$data/delta2"
if ((!only_apply)); then
head -c $((delta_mib << 20)) /dev/urandom >"$data/delta1/chain.dat"
python3 - "$data/delta1/chain.dat" "$data/delta2/chain.dat" <<'PY'
import os, random, sys
data = bytearray(open(sys.argv[1], "rb").read())
rng = random.Random(21)
for at in range(0, len(data), 64 << 10):
    offset = at + rng.randrange((64 << 10) - 655)
    data[offset:offset + 655] = os.urandom(655)
open(sys.argv[2], "wb").write(data)
PY
fi

# Release pairs: the two newest versions of a Debian package that the archive
# carries, each unpacked as one release of its files (links left out: the
# publisher takes files only).
newest_two() { # package: prints "older newer", or nothing
    local versions=() v i j t
    while read -r v; do versions+=("$v"); done < <(apt-cache madison "$1" 2>/dev/null |
        awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u)
    for ((i = 0; i < ${#versions[@]}; i++)); do
        for ((j = i + 1; j < ${#versions[@]}; j++)); do
            if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
                t=${versions[i]} versions[i]=${versions[j]} versions[j]=$t
            fi
        done
    done
    ((${#versions[@]} >= 2)) && echo "${versions[1]} ${versions[0]}"
}
pair_list=()
for pkg in $pairs; do
    read -r older newer < <(newest_two "$pkg") || :
    if [[ -z ${newer:-} ]]; then
        log "pair $pkg: the archive carries no two versions of it; left out"
        continue
    fi
    mkdir -p "$work/debs/$pkg"
    if ! (cd "$work/debs/$pkg" && apt-get download -q "$pkg=$older" "$pkg=$newer") \
        >"$work/debs/$pkg.log" 2>&1; then
        log "pair $pkg: apt-get download failed (see $work/debs/$pkg.log); left out"
        continue
    fi
    for side in 1 2; do
        version=$older
        [[ $side = 2 ]] && version=$newer
        dir=$data/pair-$pkg-$side
        mkdir -p "$dir"
        dpkg-deb -x "$work/debs/$pkg/${pkg}_${version//:/%3a}_"*.deb "$dir"
        find "$dir" -type l -delete
    done
    echo "$older -> $newer" >"$work/pair-$pkg.versions"
    pair_list+=("$pkg")
done

# Relative file lists and "md5  path" check lists of each release.
for set in large many ${pair_list[@]/#/pair-}; do
    for dir in "$set" "$set-1" "$set-2"; do
        [[ -d $data/$dir ]] || continue
        (cd "$data/$dir" && find . -type f -printf '%P\n' | sort >"$work/$dir.files" &&
            xargs -d '\n' md5sum <"$work/$dir.files" >"$work/$dir.md5")
    done
done

# --- server --------------------------------------------------------------------

www=$work/www
ng=$work/nginx
mkdir -p "$www" "$ng/temp"
start_nginx() {
    local attempt
    for attempt in 1 2 3 4 5 6 7 8 9 10; do
        port=$((20000 + SRANDOM % 40000))
        cat >"$ng/nginx.conf" <<EOF
master_process off;
daemon off;
worker_processes 1;
pid $ng/nginx.pid;
lock_file $ng/nginx.lock;
error_log $ng/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  # The documents go compressed, as a vendor's server would send them; the
  # packages and patches are compressed already.
  types { application/json json; }
  gzip on;
  gzip_types application/json;
  gzip_min_length 1024;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $ng/temp/body;
  proxy_temp_path $ng/temp/proxy;
  fastcgi_temp_path $ng/temp/fastcgi;
  uwsgi_temp_path $ng/temp/uwsgi;
  scgi_temp_path $ng/temp/scgi;
  log_format sent '\$uri \$body_bytes_sent';
  server {
    listen 127.0.0.1:$port;
    root $www;
    # What the delta rows cost on the wire.
    location /delta { access_log $ng/delta.log sent; }
  }
}
EOF
        nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/error.log" &
        nginx_pid=$!
        local tries
        for tries in $(seq 50); do
            kill -0 "$nginx_pid" 2>/dev/null || break
            curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
            sleep 0.1
        done
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=
    done
    echo "nginx did not start (see $ng/error.log)" >&2
    return 1
}
start_nginx
base() { echo "http://127.0.0.1:$port/$1/"; }

# --- wallet and environment ------------------------------------------------------

home=$work/home
wallet=$work/wallet
xdg=$work/xdg
staging=$home/AppData/Roaming/ZEVUpdate
backup=$home/AppData/Roaming/ZEVTemp
mkdir -p "$home" "$wallet" "$xdg"
chmod 700 "$xdg"
# The tool is kept outside the wallet and put in only for an apply run: a
# download run starts <wallet>/ZEVUpTool.exe first, and with none there
# that start just fails.
mkdir -p "$work/tool"
cp "$bin/ZEVUpdate.exe" "$wallet/"
cp "$bin/ZEVUpTool.exe" "$work/tool/"
[[ -z $tool_before ]] || cp "$tool_before" "$work/tool/before-ZEVUpTool.exe"
printf '[settings]\nlanguage=English\n' >"$work/wallet.ini"
updater_md5=$(md5sum <"$wallet/ZEVUpdate.exe" | cut -d' ' -f1)

log "publishing (zev-publish)"
for set in large many; do
    "$bin/zev-publish" --release 2 --base-url "$(base "$set")" --files-url "$(base "$set")files/" \
        --updater-version 1.0.6.0 --updater-md5 "$updater_md5" --force \
        "$data/$set" "$www/$set" >/dev/null
done

# Delta: release 2 with a patch from release 1, and without (the package road).
if ((!only_apply)); then
"$bin/zev-publish" --release 2 --base-url "$(base delta)" --previous "$data/delta1" \
    --updater-version 1.0.6.0 --updater-md5 "$updater_md5" --force \
    "$data/delta2" "$www/delta" >/dev/null
"$bin/zev-publish" --release 2 --base-url "$(base delta-full)" \
    --updater-version 1.0.6.0 --updater-md5 "$updater_md5" --force \
    "$data/delta2" "$www/delta-full" >/dev/null
[[ -n $(find "$www/delta" -name '*.zst' -o -name '*.zvd') ]] ||
    { echo "bench: no patch was published" >&2; exit 1; }
# The same release with a zstd frame (the zstd tool's) in place of the patch
# kept: the other patch road's memory on the same file.
cp -r "$www/delta" "$www/delta-zstd"
python3 - "$www/delta-zstd" "$data/delta1/chain.dat" "$data/delta2/chain.dat" <<'PY'
import glob, hashlib, json, os, subprocess, sys
tree, old, new = sys.argv[1:]
for made in glob.glob(tree + "/*.zvd") + glob.glob(tree + "/*.zst"):
    os.remove(made)
index = json.load(open(tree + "/file_index.json"))
index["update_url"] = index["update_url"].replace("/delta/", "/delta-zstd/")
for entry in index["file_list"]:
    for patch in entry.get("patches", []):
        name = "%s/%s.%s.%s.zst" % (tree, entry["file_name"], patch["from"], entry["hash"])
        subprocess.run(["zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + old, new,
                        "-o", name], check=True, stderr=subprocess.DEVNULL)
        frame = open(name, "rb").read()
        patch.update(size=len(frame), sha256=hashlib.sha256(frame).hexdigest())
        patch.pop("format", None)
json.dump(index, open(tree + "/file_index.json", "w"), indent=4)
manifest = json.load(open(tree + "/config.json"))
manifest["update_url"] = manifest["update_url"].replace("/delta/", "/delta-zstd/")
json.dump(manifest, open(tree + "/config.json", "w"), indent=4)
PY
fi

# The pairs: release 2 with patches from release 1. The standard tools make
# their patches of the same changed files; a file new in release 2 costs each
# side the same package.
for pkg in "${pair_list[@]}"; do
    "$bin/zev-publish" --release 2 --base-url "$(base "delta-$pkg")" --previous "$data/pair-$pkg-1" \
        --updater-version 1.0.6.0 --updater-md5 "$updater_md5" --force \
        "$data/pair-$pkg-2" "$www/delta-$pkg" >"$work/publish-$pkg.log"
    : >"$work/pair-$pkg-changed.md5"
    packages=0 bsdiff_bytes=0 zstd_bytes=0 changed=0 patch_bytes=0
    while read -r sum file; do
        old=$data/pair-$pkg-1/$file
        [[ -f $old ]] && cmp -s "$old" "$data/pair-$pkg-2/$file" && continue
        echo "$sum  $file" >>"$work/pair-$pkg-changed.md5"
        package=$(stat -c %s "$www/delta-$pkg/$file.$sum.zip")
        packages=$((packages + package))
        changed=$((changed + 1))
        # Ours: the patch the publisher kept, else the package.
        patch=$(find "$www/delta-$pkg/$(dirname "$file")" -maxdepth 1 \
            -name "$(basename "$file").*.$sum.z[sv][td]" -printf '%s\n' | head -1)
        patch_bytes=$((patch_bytes + ${patch:-$package}))
        if [[ -f $old ]]; then
            bsdiff "$old" "$data/pair-$pkg-2/$file" "$work/pair.bsdiff"
            zstd -q -f -19 --long=31 --patch-from="$old" "$data/pair-$pkg-2/$file" \
                -o "$work/pair.zst" 2>/dev/null
            bsdiff_bytes=$((bsdiff_bytes + $(stat -c %s "$work/pair.bsdiff")))
            zstd_bytes=$((zstd_bytes + $(stat -c %s "$work/pair.zst")))
        else
            bsdiff_bytes=$((bsdiff_bytes + package))
            zstd_bytes=$((zstd_bytes + package))
        fi
    done <"$work/pair-$pkg-2.md5"
    echo "$changed $packages $zstd_bytes $bsdiff_bytes $patch_bytes" >"$work/pair-$pkg.baselines"
    rm -f "$work/pair.bsdiff" "$work/pair.zst"
done

# The programs get an environment of their own, never the caller's.
program_env() { # set: fills $penv
    penv=(env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$xdg"
        QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 ZEV_UPDATE_BASE_URL="$(base "$1")")
}

set_state() { printf '[General]\nversion=%s\n' "$1" >"$wallet/version.ini"; }

# The release's files in the wallet as links to the generated data: cheap to
# lay, and the programs and cp only ever remove such a link before writing.
# Copies, not links: the tool refuses a wallet file linked more than once.
link_installed() { # set
    (cd "$data/$1" && xargs -d '\n' cp --parents -t "$wallet" <"$work/$1.files")
}

remove_installed() { # set
    local top
    for top in $(cut -d/ -f1 "$work/$1.files" | sort -u); do rm -rf "${wallet:?}/$top"; done
}

# --- measuring -----------------------------------------------------------------

# timed NAME PAUSE command...: runs the command once after settling the disk,
# appends its wall time minus PAUSE (s) to $NAME.t and, for a program, its
# peak RSS (KiB) to $NAME.rss; output goes to $NAME.log, the exit status to
# $last_status.
timed() {
    local name=$1 pause=$2 t0 t1 rss
    shift 2
    sync
    if declare -F "$1" >/dev/null; then
        t0=$(date +%s%N)
        if "$@" >>"$work/$name.log" 2>&1; then last_status=0; else last_status=$?; fi
        t1=$(date +%s%N)
    else
        t0=$(date +%s%N)
        /usr/bin/time -f '%M %x' -o "$work/time.out" "$@" >>"$work/$name.log" 2>&1 || true
        t1=$(date +%s%N)
        # A failing command adds a line before the figures.
        read -r rss last_status < <(tail -n 1 "$work/time.out") || fail "$(cat "$work/time.out")"
        echo "$rss" >>"$work/$name.rss"
    fi
    local seconds
    seconds=$(awk -v a="$t0" -v b="$t1" -v p="$pause" 'BEGIN {printf "%.3f", (b - a) / 1e9 - p}')
    # A run without its pause did not go the road measured here.
    [[ $seconds != -* ]] || fail "$name ended before its fixed pause (see $work/$name.log)"
    echo "$seconds" >>"$work/$name.t"
}

median() { sort -g "$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

fail() { echo "bench: $*" >&2; exit 1; }

# The baseline's request list, made before any timing: the documents and
# every package, fetched into $work/bstage on one connection.
for set in large many; do
    {
        echo "url = \"$(base "$set")config.json\""
        echo "output = \"$work/bstage/config.json\""
        echo "url = \"$(base "$set")file_index.json\""
        echo "output = \"$work/bstage/file_index.json\""
        files_url="$(base "$set")files"
        while read -r sum file; do
            echo "url = \"$files_url/$file.$sum.zip\""
            echo "output = \"$work/bstage/2/$file.$sum.zip\""
        done <"$work/$set.md5"
    } >"$work/$set.curl"
    awk -F/ -v OFS=/ '{if (NF > 1) {NF--; print} else print "."}' "$work/$set.files" |
        sort -u >"$work/$set.dirs"
done

# The baseline of staging: fetch, unpack each package where it lies, remove
# the zips, check every digest.
baseline_stage() { # set
    local set=$1 dir
    curl -s -f --create-dirs -K "$work/$set.curl" || return 1
    while read -r dir; do
        (cd "$work/bstage/2/$dir" && unzip -qq -o '*.zip' && rm -f -- *.zip) || return 1
    done <"$work/$set.dirs"
    (cd "$work/bstage/2" && md5sum -c --quiet "$work/$set.md5")
}

# The baseline of apply: what the tool does, with md5sum and cp and rm. The
# tool checks each staged file's digest while it copies; the baseline checks
# them all before it copies.
baseline_apply() { # set stagingdir
    local set=$1 src=$2/2
    (cd "$src" && md5sum -c --quiet "$work/$set.md5") || return 1
    mkdir -p "$backup"
    (cd "$wallet" && xargs -d '\n' cp --parents -t "$backup" <"$work/$set.files") || return 1
    (cd "$src" && xargs -d '\n' cp --parents --remove-destination -t "$wallet" <"$work/$set.files") ||
        return 1
    rm -rf "$2" "$backup"
}

baseline_check() { # set
    curl -s -f -o /dev/null "$(base "$1")config.json" -o /dev/null "$(base "$1")file_index.json" &&
        (cd "$wallet" && md5sum -c --quiet "$work/$1.md5")
}

verify_wallet() { # set
    (cd "$wallet" && md5sum -c --quiet "$work/$1.md5" >/dev/null) || fail "$2: wallet files differ"
}

stage_ours() { # set run
    local set=$1 run=$2
    remove_installed "$set"
    rm -rf "$staging" "$backup"
    set_state 1
    program_env "$set"
    timed "stage-$set" "$pause_s" "${penv[@]}" "$wallet/ZEVUpdate.exe" download "$work/wallet.ini"
    grep -q '^download=true' "$wallet/version.ini" && [[ -f $staging/update_file_index.json ]] ||
        fail "staging $set run $run did not finish (see $work/stage-$set.log)"
}

stage_base() { # set
    rm -rf "$work/bstage"
    timed "stage-$1-base" 0 baseline_stage "$1"
    ((last_status == 0)) || fail "baseline staging $1 failed"
}

# Both applies replace installed files of the same names, and leave the
# wallet as they found it.
apply_ours() { # set run [tool name]
    local set=$1 run=$2 tool=${3:-ZEVUpTool.exe} name=apply-$1${3:+-before}
    link_installed "$set"
    program_env "$set"
    # The tool installs only into the directory it lies in; it is there just
    # for its own run, so that the staging runs' start of it finds none.
    cp "$work/tool/$tool" "$wallet/ZEVUpTool.exe"
    timed "$name" "$pause_s" "${penv[@]}" "$wallet/ZEVUpTool.exe" "$wallet" "$work/wallet.ini"
    rm -f "$wallet/ZEVUpTool.exe"
    ((last_status == 1)) || fail "$name run $run exited $last_status (see $work/$name.log)"
    [[ ! -e $staging && ! -e $backup ]] || fail "$name left the staging or backup directory"
    verify_wallet "$set" "$name"
    remove_installed "$set"
}

# The earlier tool installs the same staged release: staged again over the
# same nginx (untimed), primed like the others.
apply_before() { # set run
    [[ -n $tool_before ]] || return 0
    rm -rf "$staging" "$backup"
    set_state 1
    program_env "$1"
    "${penv[@]}" "$wallet/ZEVUpdate.exe" download "$work/wallet.ini" >>"$work/restage-$1.log" 2>&1 || :
    [[ -f $staging/update_file_index.json ]] || fail "staging $1 again failed (see $work/restage-$1.log)"
    prime_apply "$1"
    apply_ours "$1" "$2" before-ZEVUpTool.exe
}

apply_base() { # set
    link_installed "$1"
    timed "apply-$1-base" 0 baseline_apply "$1" "$work/bstage"
    ((last_status == 0)) || fail "baseline apply $1 failed"
    verify_wallet "$1" "baseline apply $1"
    remove_installed "$1"
}

# The first large writer after the staging runs is slowed by what they left
# on the disk, whatever sync says and whichever program it is: an untimed
# apply (cp over links to the baseline's staged files) takes that turn.
prime_apply() { # set
    cp -al "$work/bstage" "$work/bprime"
    link_installed "$1"
    baseline_apply "$1" "$work/bprime" >/dev/null 2>&1 || fail "priming apply $1 failed"
    remove_installed "$1"
}

# Which side goes first also alternates between runs.
stage_and_apply() { # set run
    local set=$1 run=$2
    if ((run % 2)); then
        stage_ours "$set" "$run"
        stage_base "$set"
        prime_apply "$set"
        apply_ours "$set" "$run"
        apply_before "$set" "$run"
        apply_base "$set"
    else
        stage_base "$set"
        apply_before "$set" "$run"
        stage_ours "$set" "$run"
        prime_apply "$set"
        apply_base "$set"
        apply_ours "$set" "$run"
    fi
}


check_base() { # set
    timed "check-$1-base" 0 baseline_check "$1"
    ((last_status == 0)) || fail "baseline check $1 failed"
}

check_only() { # set run
    local set=$1 run=$2
    rm -rf "$staging"
    remove_installed "$set"
    link_installed "$set"
    set_state 1
    : >"$work/check-$set.log"
    program_env "$set"
    ((run % 2)) || check_base "$set"
    timed "check-$set" 0 "${penv[@]}" "$wallet/ZEVUpdate.exe" download "$work/wallet.ini"
    grep -q 'all files is update' "$work/check-$set.log" ||
        fail "check $set run $run did not find every file current (see $work/check-$set.log)"
    [[ ! -e $staging/update_file_index.json ]] || fail "check $set staged an update"
    ((run % 2 == 0)) || check_base "$set"
    remove_installed "$set"
}

# Runs a command (the updater) and samples its anonymous memory (RssAnon:
# heap and private mappings, not mapped files) every 10 ms without forking;
# the peak (KiB) goes to $work/NAME.anon, and the peak of its whole resident
# set (VmHWM: mapped files and libraries included) to $work/NAME.hwm.
exec {never}<> <(:)
sampled() { # name command...
    local name=$1 pid peak=0 hwm=0 key value unit status
    shift
    "$@" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        while read -r key value unit; do
            [[ $key == RssAnon: ]] && ((value > peak)) && peak=$value
            [[ $key == VmHWM: ]] && ((value > hwm)) && hwm=$value
        done <"/proc/$pid/status" 2>/dev/null || :
        read -r -t 0.01 -u "$never" || :
    done
    if wait "$pid"; then status=0; else status=$?; fi
    echo "$peak" >>"$work/$name.anon"
    echo "$hwm" >>"$work/$name.hwm"
    return "$status"
}

# The updater stages release 2 over an installed release 1, once through the
# patch (NAME stage-delta, server tree delta) and once through the package
# (stage-delta-base, delta-full); the bytes nginx sent go to NAME.bytes.
stage_delta() { # name tree
    local name=$1 tree=$2
    rm -rf "$staging" "${wallet:?}/chain.dat"
    cp -l "$data/delta1/chain.dat" "$wallet/chain.dat"
    set_state 1
    : >"$ng/delta.log"
    program_env "$tree"
    timed "$name" "$pause_s" sampled "$name" "${penv[@]}" "$wallet/ZEVUpdate.exe" download \
        "$work/wallet.ini"
    cmp -s "$staging/2/chain.dat" "$data/delta2/chain.dat" ||
        fail "$name did not stage release 2 (see $work/$name.log)"
    if [[ $tree = delta || $tree = delta-zstd ]]; then
        grep -qE '\.z(st|vd) ' "$ng/delta.log" && ! grep -q 'patch failed' "$work/$name.log" ||
            fail "$name did not take the patch (see $work/$name.log)"
        grep -oE '\.z(st|vd) ' "$ng/delta.log" | head -1 >"$work/$name.format"
    fi
    awk '{sum += $2} END {print sum}' "$ng/delta.log" >>"$work/$name.bytes"
    rm -f "$wallet/chain.dat"
}

# The updater stages a pair's release 2 over its installed release 1; the
# bytes nginx sent go to stage-pair-PACKAGE.bytes.
stage_pair() { # package
    local pkg=$1 name=stage-pair-$1
    rm -rf "$staging"
    link_installed "pair-$pkg-1"
    set_state 1
    : >"$ng/delta.log"
    program_env "delta-$pkg"
    timed "$name" "$pause_s" sampled "$name" "${penv[@]}" "$wallet/ZEVUpdate.exe" download \
        "$work/wallet.ini"
    (cd "$staging/2" && md5sum -c --quiet "$work/pair-$pkg-changed.md5" >/dev/null) ||
        fail "$name did not stage release 2 (see $work/$name.log)"
    ! grep -q 'patch failed' "$work/$name.log" || fail "$name: a patch failed (see $work/$name.log)"
    awk '{sum += $2} END {print sum}' "$ng/delta.log" >>"$work/$name.bytes"
    remove_installed "pair-$pkg-1"
}

# Patch making: the time zev-publish --previous reports for its patches (the
# packages it also makes are not part of it), against zstd --patch-from over
# the same two files.
publish_delta() { # run
    local out=$work/publish-out
    rm -rf "$out"
    timed publish-previous 0 "$bin/zev-publish" --release 2 --base-url "$(base p)" --force \
        --previous "$data/delta1" "$data/delta2" "$out"
    sed -n 's/^Patches from earlier releases: .*; made in \([0-9.]*\) s\.$/\1/p' \
        "$work/publish-previous.log" | tail -n 1 >>"$work/patch-ours.t"
    find "$out" -name '*.zst' -printf '%s\n' -o -name '*.zvd' -printf '%s\n' >>"$work/patch-ours.size"
    rm -rf "$out" "$work/patch.zst"
    timed patch-zstd 0 zstd -q -f -19 --long=31 --patch-from="$data/delta1/chain.dat" \
        "$data/delta2/chain.dat" -o "$work/patch.zst"
    stat -c %s "$work/patch.zst" >>"$work/patch-zstd.size"
}

# bsdiff over the delta's two files, once: its patch is the same every run.
if ((!only_apply)); then
    log "bsdiff over the ${delta_mib} MiB delta"
    timed patch-bsdiff 0 bsdiff "$data/delta1/chain.dat" "$data/delta2/chain.dat" "$work/patch.bsdiff"
    stat -c %s "$work/patch.bsdiff" >"$work/patch-bsdiff.size"
    rm -f "$work/patch.bsdiff"
fi

for ((run = 1; run <= runs; run++)); do
    if ((!only_apply)); then
        log "run $run/$runs: delta"
        if ((run % 2)); then
            stage_delta stage-delta delta
            stage_delta stage-delta-base delta-full
        else
            stage_delta stage-delta-base delta-full
            stage_delta stage-delta delta
        fi
        stage_delta stage-delta-zstd delta-zstd
        publish_delta "$run"
    fi
    for pkg in "${pair_list[@]}"; do
        log "run $run/$runs: pair $pkg"
        stage_pair "$pkg"
    done
    log "run $run/$runs: large"
    stage_and_apply large "$run"
    log "run $run/$runs: many"
    stage_and_apply many "$run"
    log "run $run/$runs: check"
    check_only many "$run"
    # An unknown run mode ends right after start-up: the fixed cost that
    # every updater figure carries.
    program_env many
    timed startup 0 "${penv[@]}" "$wallet/ZEVUpdate.exe" none "$work/wallet.ini"
done

# --- table -----------------------------------------------------------------------

rss_goal_mib=32
row() { # label name goal [baseline name]
    local label=$1 name=$2 goal=$3 mine theirs rss ratio verdict
    mine=$(median "$work/$name.t")
    theirs=$(median "$work/${4:-$name-base}.t")
    rss=$(sort -g "$work/$name.rss" | tail -1 | awk '{printf "%.1f", $1 / 1024}')
    ratio=$(awk -v a="$mine" -v b="$theirs" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    verdict=$(awk -v r="$ratio" -v g="$goal" -v m="$rss" -v mg="$rss_goal_mib" \
        'BEGIN {v = ""; if (r > g) v = "time"; if (m > mg) v = v (v ? "+" : "") "rss";
                print (v ? "above: " v : "met")}')
    printf '%-34s %9s %9s %7s %7s %9s %6s  %s\n' "$label" "$mine" "$theirs" "${ratio}x" \
        "${goal}x" "$rss" "$rss_goal_mib" "$verdict"
}

large_label="4 x $large_mib MiB"
many_label="$many_count files of 4-64 KiB"
echo
echo "ZEV update suite benchmark, medians of $runs runs ($(nproc) cores, loopback nginx)"
echo "Program times exclude the fixed ${pause_s%.000} s pauses (ready notice, result hold),"
echo "subtracted from the measured wall time."
echo
printf '%-34s %9s %9s %7s %7s %9s %6s  %s\n' "row" "ours (s)" "base (s)" "ratio" "goal" \
    "peak MiB" "goal" "verdict"
row "staging, large ($large_label)" stage-large 1.00
row "staging, many ($many_label)" stage-many 1.20
row "check only, many, all current" check-many 1.10
row "apply, large" apply-large 1.30
row "apply, many" apply-many 1.30
if [[ -n $tool_before ]]; then
    row "apply, large: the earlier tool" apply-large-before 1.30 apply-large-base
    row "apply, many: the earlier tool" apply-many-before 1.30 apply-many-base
fi
echo
echo "baselines: staging = one curl for the documents and all packages, unzip, md5sum -c;"
echo "check = curl of the two documents, md5sum -c; apply = md5sum -c of the staged files,"
echo "cp to backup, cp over the installed files, rm of staging and backup. Peak RSS is the"
echo "updater's or tool's, the largest of the runs."

delta_row() {
    local patch package patch_bytes package_bytes anon anon_base hwm ours publish zstd_t bsdiff_t
    local ours_size zstd_size bsdiff_size format hwm_base hwm_zstd
    patch=$(median "$work/stage-delta.t")
    package=$(median "$work/stage-delta-base.t")
    patch_bytes=$(median "$work/stage-delta.bytes")
    package_bytes=$(median "$work/stage-delta-base.bytes")
    anon=$(sort -g "$work/stage-delta.anon" | tail -1)
    anon_base=$(sort -g "$work/stage-delta-base.anon" | tail -1)
    hwm=$(sort -g "$work/stage-delta.hwm" | tail -1)
    hwm_base=$(sort -g "$work/stage-delta-base.hwm" | tail -1)
    hwm_zstd=$(sort -g "$work/stage-delta-zstd.hwm" | tail -1)
    ours=$(median "$work/patch-ours.t")
    publish=$(median "$work/publish-previous.t")
    zstd_t=$(median "$work/patch-zstd.t")
    bsdiff_t=$(cat "$work/patch-bsdiff.t")
    ours_size=$(median "$work/patch-ours.size")
    zstd_size=$(median "$work/patch-zstd.size")
    bsdiff_size=$(cat "$work/patch-bsdiff.size")
    format=$(tr -d ' .' <"$work/stage-delta.format")
    awk -v pt="$patch" -v kt="$package" -v pb="$patch_bytes" -v kb="$package_bytes" \
        -v an="$anon" -v ab="$anon_base" -v hw="$hwm" -v hb="$hwm_base" -v hz="$hwm_zstd" -v made="$ours" \
        -v zt="$zstd_t" -v bt="$bsdiff_t" -v os="$ours_size" -v zs="$zstd_size" \
        -v bs="$bsdiff_size" -v mib="$delta_mib" -v fmt="$format" 'BEGIN {
        printf "delta: one %d MiB file, 1 %% changed in small pieces; release 2 over an installed release 1\n", mib
        printf "  %-44s %12s %12s %8s %8s  %s\n", "", "patch (" fmt ")", "package", "ratio", "goal", "verdict"
        printf "  %-44s %12d %12d %7.1f%% %7s%%  %s\n", "bytes over the wire", pb, kb, 100 * pb / kb, "5",
            (pb <= 0.05 * kb ? "met" : "above")
        printf "  %-44s %12.3f %12.3f %7.2fx %7sx  %s\n", "staging time (s, updater, loopback)", pt, kt,
            pt / kt, "1.00", (pt <= kt ? "met" : "above")
        printf "  %-44s %12.1f %12.1f %8s %7s   %s\n", "updater anonymous memory, peak (MiB)", an / 1024,
            ab / 1024, "", "32", (an <= 32 * 1024 ? "met" : "above")
        printf "  %-44s %12.1f %12.1f %8s %7s   %s\n", "updater resident set, peak (MiB, mapped incl.)",
            hw / 1024, hb / 1024, "", "32", (hw <= 32 * 1024 ? "met" : "above")
        printf "  %-44s %12.1f %12s %8s %7s   %s\n", "  the same through a zstd frame (zst)",
            hz / 1024, "", "", "32", (hz <= 32 * 1024 ? "met" : "above")
        printf "  %-44s %12s %12s %12s\n", "", "zev-publish", "zstd -19", "bsdiff"
        printf "  %-44s %12.3f %12.3f %12.3f\n", "patch making (s)", made, zt, bt
        best = (zs < bs ? zs : bs)
        printf "  %-44s %12d %12d %12d  goal <= smaller: %s\n", "patch size (bytes)", os, zs, bs,
            (os <= best ? "met" : "above")
    }'
    echo "  (the whole zev-publish --previous run, packages included: $publish s; zstd -19 --long=31"
    echo "  --patch-from; memory sampled every 10 ms from /proc: RssAnon is heap and private mappings,"
    echo "  VmHWM the whole resident set with the mapped installed and staged files and the libraries)"
}

pairs_row() {
    local pkg changed packages zstd_bytes bsdiff_bytes patch_bytes fetched hwm
    echo "release pairs: Debian's packages in two versions, release 2 over an installed release 1;"
    echo "bytes for the changed files (% of their packages): the patches zev-publish kept (a package"
    echo "where it kept none), what the updater fetched from nginx (the two documents included),"
    echo "zstd -19 --long=31 --patch-from and bsdiff per file"
    printf '  %-36s %5s %9s %15s %15s %15s %15s %7s  %s\n' "pair" "files" "packages" "patches" \
        "updater" "zstd -19 --long" "bsdiff" "peak MiB" "goal <= both: patches, fetched"
    for pkg in "${pair_list[@]}"; do
        read -r changed packages zstd_bytes bsdiff_bytes patch_bytes <"$work/pair-$pkg.baselines"
        fetched=$(median "$work/stage-pair-$pkg.bytes")
        hwm=$(sort -g "$work/stage-pair-$pkg.hwm" | tail -1)
        awk -v label="$pkg $(cat "$work/pair-$pkg.versions")" -v n="$changed" -v k="$packages" \
            -v p="$patch_bytes" -v f="$fetched" -v z="$zstd_bytes" -v b="$bsdiff_bytes" -v h="$hwm" 'BEGIN {
            printf "  %-36s %5d %9d %8d %5.1f%% %8d %5.1f%% %8d %5.1f%% %8d %5.1f%% %7.1f  %s, %s\n", label,
                n, k, p, 100 * p / k, f, 100 * f / k, z, 100 * z / k, b, 100 * b / k, h / 1024,
                (p <= z && p <= b ? "met" : "above"), (f <= z && f <= b ? "met" : "above")
        }'
        echo "    (file_index.json: $(stat -c %s "$www/delta-$pkg/file_index.json") bytes for $(wc -l <"$work/pair-$pkg-2.files") files)"
    done
}
if ((!only_apply)); then
    echo
    delta_row
fi
if ((${#pair_list[@]})); then
    echo
    pairs_row
fi
echo
echo "The updater's start-up and exit alone (no run mode work) take $(median "$work/startup.t") s,"
echo "included in each updater figure."
echo "total time $(($(date +%s) - started)) s; data in $work (removed); isolation: $ZEV_BENCH_ISOLATION"
