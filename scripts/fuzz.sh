#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in <build-dir>/fuzz and runs each for a while
# (30 s by default, TARNWHEEL_FUZZ_SECONDS to change it), starting from a few valid inputs
# and the corpus earlier runs left in <build-dir>/fuzz/corpus. Exits non-zero when a target
# finds a crash, a leak or a broken property (its input is kept as an artifact).
#
# A long run, an hour per target, whose corpus later short runs start from:
#   TARNWHEEL_FUZZ_SECONDS=3600 scripts/fuzz.sh build/fuzz
# Replay an artifact: build/fuzz/fuzz/tests/fuzz/<target> build/fuzz/fuzz/artifacts/<file>
set -euo pipefail
export LC_ALL=C  # lengths in bytes

if (($# != 1)); then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found, fuzzing skipped"
  exit 0
fi

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1/fuzz
seconds=${TARNWHEEL_FUZZ_SECONDS:-30}
targets=(decode_event_fuzz read_frame_fuzz subscribe_options_fuzz http_request_fuzz client_frames_fuzz)
declare -A dictionary=(
  [decode_event_fuzz]=event_json.dict
  [read_frame_fuzz]=event_json.dict
  [subscribe_options_fuzz]=subscribe_query.dict
  [http_request_fuzz]=http_request.dict
  [client_frames_fuzz]=client_frames.dict
)

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWHEEL_FUZZ=ON -DTARNWHEEL_TESTS=OFF -DTARNWHEEL_WITH_DICTIONARY=OFF >/dev/null
cmake --build "$build_dir" --target "${targets[@]}" -- -j2

for target in "${targets[@]}"; do mkdir -p "$build_dir/corpus/$target"; done
mkdir -p "$build_dir/artifacts"

# Seeds: a few valid events, and the same events as a framed stream.
events=(
  '{"did":"did:example:alice","time_us":1718000000000000,"kind":"identity","identity":{"seq":1,"did":"did:example:alice","time":"2024-06-10T06:13:20Z","handle":"alice.example.net"}}'
  '{"did":"did:example:bob","time_us":1718000000000001,"kind":"account","account":{"seq":2,"did":"did:example:bob","time":"2024-06-10T06:13:20Z","active":false,"status":"deactivated"}}'
  '{"did":"did:example:carol","time_us":1718000000000002,"kind":"commit","commit":{"rev":"3kabc","operation":"create","collection":"net.example.feed.post","rkey":"3kdef","cid":"bafyreiexample","record":{"$type":"net.example.feed.post","text":"hello \u00e9 \ud83d\ude00\n","langs":["en"],"n":[1,-2,0.5,1e300],"createdAt":"2024-06-10T06:13:20.000Z"}}}'
  '["did:example:dave",-1,{"commit":null},["r","delete","net.example.feed.like","k",null,null],null,null]'
)

# The 4-byte little-endian length of $1, as printf escapes.
length_prefix() {
  local n=${#1} i out=
  for i in 0 8 16 24; do out+=$(printf '\\%03o' $(((n >> i) & 255))); done
  printf '%s' "$out"
}

# A framed stream of all the events, after the bytes that set the chunk size and
# which direct reads find nothing ($1, printf escapes).
framed_stream() {
  printf "$1"
  for event in "${events[@]}"; do
    printf "$(length_prefix "$event")"
    printf '%s' "$event"
  done
}

for i in "${!events[@]}"; do printf '%s' "${events[i]}" >"$build_dir/corpus/decode_event_fuzz/seed-$i"; done
framed_stream '\017\000' >"$build_dir/corpus/read_frame_fuzz/seed-chunks-16"
framed_stream '\000\125' >"$build_dir/corpus/read_frame_fuzz/seed-chunks-1"

# Seeds: query strings, and requests with them, keys of several lengths among them.
queries=(
  'wantedCollections=net.example.feed.post,net.example.feed.like&wantedDids=did:example:alice&compress=true'
  'wantedCollections=a,,b,%20a%20&cursor=-5&requireHello=false&foo=bar&foo=baz'
  'wantedDids=%E2%80%83did:example:bob%C2%A0,+x+,%FF&cursor=%2B9223372036854775807'
  'wantedDids=x&wantedDids=y'
  'cursor=9223372036854775808&compress=yes'
)
for i in "${!queries[@]}"; do
  printf '%s' "${queries[i]}" >"$build_dir/corpus/subscribe_options_fuzz/seed-$i"
done
# A WebSocket opening request for /subscribe?$1 with the key $2; $3 replaces the version line.
upgrade_request() {
  printf 'GET /subscribe?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n%s\r\nSec-WebSocket-Key: %s\r\n\r\n' \
    "$1" "${3:-Sec-WebSocket-Version: 13}" "$2"
}
http_corpus=$build_dir/corpus/http_request_fuzz
upgrade_request "${queries[0]}" 'dGhlIHNhbXBsZSBub25jZQ==' >"$http_corpus/seed-sample-key"
upgrade_request "${queries[1]}" '' >"$http_corpus/seed-empty-key"
upgrade_request "${queries[2]}" "$(printf 'k%.0s' {1..300})" >"$http_corpus/seed-long-key"
upgrade_request "${queries[3]}" 'a' 'Sec-WebSocket-Version: 8' >"$http_corpus/seed-version-8"
printf 'HEAD /subscribe HTTP/1.1\r\nHost: h\r\n\r\n' >"$http_corpus/seed-head"
printf 'POST /subscribe HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello' >"$http_corpus/seed-post"
printf 'GET /subscribe HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: x\r\n\r\n' \
  >"$http_corpus/seed-http-1.0"
printf 'GET /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n' >"$http_corpus/seed-chunked"

# Seeds: a client's frames (masked with the key 01 02 03 04), read 7 bytes at a time: a Ping,
# a text message in two fragments, a Pong, and a Close with status 1000.
printf '\006\211\204\001\002\003\004qgoa\001\202\001\002\003\004ik\200\202\001\002\003\004ik\212\200\001\002\003\004\210\202\001\002\003\004\002\352' \
  >"$build_dir/corpus/client_frames_fuzz/seed-conversation"

status=0
for target in "${targets[@]}"; do
  echo "fuzz.sh: running $target for ${seconds}s"
  if ! "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -dict="$source_dir/tests/fuzz/${dictionary[$target]}" -artifact_prefix="$build_dir/artifacts/$target-" \
       "$build_dir/corpus/$target"; then
    echo "fuzz.sh: $target failed; inputs in $build_dir/artifacts" >&2
    status=1
  fi
done
exit $status
