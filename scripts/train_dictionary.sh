#!/usr/bin/env bash
# Regenerates dict/tarnwheel.dict, the built-in compression dictionary, from a corpus of
# events written by the translator simulator. Same inputs, same bytes: the corpus seed, its
# size and every training flag are fixed here, and training runs single-threaded.
#
# usage: scripts/train_dictionary.sh [SIMULATOR]
#   SIMULATOR: a built tarnwheel-translator-sim; without it one is built in a temporary directory.
set -euo pipefail

events=20000
seed=1612

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The size and ID the program expects, from the header that declares them.
header_constant() { sed -n "s/.* $1 = \([0-9]*\);.*/\1/p" "$root/server/compression/dictionary.hpp"; }
dictionary_bytes=$(header_constant dictionary_size)
dictionary_id=$(header_constant dictionary_id)
[[ -n $dictionary_bytes && -n $dictionary_id ]] || { echo "train_dictionary: constants not found in server/compression/dictionary.hpp" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
simulator=${1:-}
if [[ -z $simulator ]]; then
    # The simulator needs no dictionary, so it is built without one (the file may not exist yet).
    cmake -S "$root" -B "$work/build" -G Ninja -DTARNWHEEL_WITH_DICTIONARY=OFF -DTARNWHEEL_TESTS=OFF >/dev/null
    ninja -C "$work/build" tarnwheel-translator-sim >/dev/null
    simulator=$work/build/tools/tarnwheel-translator-sim
fi
"$simulator" corpus --count "$events" --seed "$seed" --out "$work/corpus" --files

# Samples in a fixed order, whatever the locale.
mapfile -t samples < <(find "$work/corpus" -type f | LC_ALL=C sort)
zstd --train "${samples[@]}" -o "$work/tarnwheel.dict" -f -q -T1 -3 \
    --maxdict="$dictionary_bytes" --dictID="$dictionary_id"

size=$(stat -c %s "$work/tarnwheel.dict")
magic=$(head -c 4 "$work/tarnwheel.dict" | od -An -tx1 | tr -d ' \n')
id=$(od -An -tu4 -j4 -N4 --endian=little "$work/tarnwheel.dict" | tr -d ' ')
if [[ $size != "$dictionary_bytes" || $magic != 37a430ec || $id != "$dictionary_id" ]]; then
    echo "train_dictionary: got $size bytes, magic $magic, ID $id; expected $dictionary_bytes, 37a430ec, $dictionary_id" >&2
    exit 1
fi
mv "$work/tarnwheel.dict" "$root/dict/tarnwheel.dict"
echo "dict/tarnwheel.dict: $size bytes, ID $id, trained on $events events (seed $seed)"
