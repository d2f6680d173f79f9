#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in <build-dir>/fuzz and runs each for
# about a minute, starting from a few valid events. Exits non-zero when a target
# finds a crash, a leak or a broken round trip (its input is kept as an artifact).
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
seconds=60
targets=(decode_event_fuzz read_frame_fuzz)

CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWHEEL_FUZZ=ON -DTARNWHEEL_TESTS=OFF -DTARNWHEEL_WITH_DICTIONARY=OFF >/dev/null
cmake --build "$build_dir" --target "${targets[@]}" -- -j2

# Seeds: a few valid events, and the same events as a framed stream.
events=(
  '{"did":"did:example:alice","time_us":1718000000000000,"kind":"identity","identity":{"seq":1,"did":"did:example:alice","time":"2024-06-10T06:13:20Z","handle":"alice.example.net"}}'
  '{"did":"did:example:bob","time_us":1718000000000001,"kind":"account","account":{"seq":2,"did":"did:example:bob","time":"2024-06-10T06:13:20Z","active":false,"status":"deactivated"}}'
  '{"did":"did:example:carol","time_us":1718000000000002,"kind":"commit","commit":{"rev":"3kabc","operation":"create","collection":"net.example.feed.post","rkey":"3kdef","cid":"bafyreiexample","record":{"$type":"net.example.feed.post","text":"hello \u00e9 \ud83d\ude00\n","langs":["en"],"n":[1,-2,0.5,1e300],"createdAt":"2024-06-10T06:13:20.000Z"}}}'
  '["did:example:dave",-1,{"commit":null},["r","delete","net.example.feed.like","k",null,null],null,null]'
)
decode_corpus=$build_dir/corpus/decode_event_fuzz
frame_corpus=$build_dir/corpus/read_frame_fuzz
mkdir -p "$decode_corpus" "$frame_corpus" "$build_dir/artifacts"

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

for i in "${!events[@]}"; do printf '%s' "${events[i]}" >"$decode_corpus/seed-$i"; done
framed_stream '\017\000' >"$frame_corpus/seed-chunks-16"
framed_stream '\000\125' >"$frame_corpus/seed-chunks-1"

status=0
for target in "${targets[@]}"; do
  echo "fuzz.sh: running $target for ${seconds}s"
  if ! "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -dict="$source_dir/tests/fuzz/event_json.dict" -artifact_prefix="$build_dir/artifacts/$target-" \
       "$build_dir/corpus/$target"; then
    echo "fuzz.sh: $target failed; inputs in $build_dir/artifacts" >&2
    status=1
  fi
done
exit $status
