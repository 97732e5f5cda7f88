#!/usr/bin/env bash
# quilm against the peers that are installed, on the same files, in one
# run: prints a Markdown table of each job's median time with quilm and
# with each peer, and quilm's time over theirs.
#
#   bench/compare.sh [MEGAPIXELS] [--install]
#
# MEGAPIXELS is one of quilm_bench's sizes (1, 6, 24 or 96; default 24).
# --install first installs the peers from Debian: libjpeg-turbo-progs
# (jpegtran), exiv2, python3-pil, libvips-tools, python3-opencv.
# Whole jobs are timed as processes with hyperfine (one warm-up run, then
# the median); the in-memory kernels inside one process, quilm's by
# quilm_bench and the peers' by bench/peers.py.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

mp=24
install=0
for a in "$@"; do
    case "$a" in
    --install) install=1 ;;
    [0-9]*) mp=$a ;;
    *) echo "usage: bench/compare.sh [MEGAPIXELS] [--install]" >&2; exit 2 ;;
    esac
done
need_packages g++ cmake make libstb-dev libgtest-dev hyperfine python3
[ "$install" = 1 ] &&
    need_packages libjpeg-turbo-progs exiv2 python3-pil libvips-tools python3-opencv python3-numpy

cmake -S . -B build/bench -DQUILM_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target quilm_bench quilm_tool >/dev/null
quilm=$PWD/build/bench/tools/quilm
py=/usr/bin/python3   # Debian's, with Debian's Pillow and OpenCV
peers=$PWD/bench/peers.py
has() { command -v "$1" >/dev/null 2>&1; }
has_py() { "$py" -c "import $1" >/dev/null 2>&1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "making the ${mp} MP inputs and timing quilm's kernels and calls..." >&2
build/bench/bench/quilm_bench --sizes "$mp" --dir "$work" --tsv >"$work/ours.tsv"

# quilm_bench's median for a case, in ms.
ours() { awk -F'\t' -v g="$1" -v n="$2" '$2 == g && $3 == n { print $4 }' "$work/ours.tsv"; }

# The median of a command run as a process, in ms: hyperfine ARGS... CMD
timed() {
    hyperfine -N --warmup 1 --min-runs 3 --export-json "$work/h.json" "$@" >/dev/null 2>&1 &&
        "$py" -c 'import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"][0]
print("%.3f" % (statistics.median(r["times"]) * 1e3))' "$work/h.json"
}

declare -A mem=()
if has_py PIL && has_py numpy; then
    while IFS=$'\t' read -r name ms; do mem[$name]=$ms; done < <("$py" "$peers" memory "$work/in.png")
fi

rows=()
row() {  # job, quilm ms, peer, peer ms
    [ -n "$4" ] || return 0
    rows+=("$(awk -v j="$1" -v q="$2" -v p="$3" -v t="$4" \
        'BEGIN { printf "| %s | %.1f | %s | %.1f | %.2f |", j, q, p, t, q / t }')")
}

cd "$work"
# Lossless turn and copy: the file's bytes, read and written once.
q=$(timed "$quilm rotate 90 in6.jpg o.jpg")
job="lossless turn 90, JPEG"
row "$job" "$q" "cp" "$(timed "cp in6.jpg c.jpg")"
row "$job" "$q" "dd bs=128M" "$(timed "dd if=in6.jpg of=c.jpg bs=128M status=none")"
has exiv2 && row "$job" "$q" "exiv2 (tag rewrite, in place)" \
    "$(timed --prepare "cp in6.jpg e.jpg" "exiv2 -M'set Exif.Image.Orientation 8' e.jpg")"
has jpegtran && row "$job" "$q" "jpegtran -rotate 90" "$(timed "jpegtran -rotate 90 -outfile t.jpg in6.jpg")"
has_py PIL && row "$job" "$q" "Pillow (re-encodes)" "$(timed "$py $peers file turn90-jpeg in6.jpg p.jpg")"
q=$(timed "$quilm auto-orient in1.jpg o.jpg")
row "auto-orient copy, JPEG" "$q" "dd bs=128M" "$(timed "dd if=in1.jpg of=c.jpg bs=128M status=none")"
row "lossless turn 90, in-process" "$(ours call 'lossless turn 90, JPEG')" "read + write in-process" \
    "$(ours call 'copy the JPEG (read + write)')"

# The decoders of our own against stb_image on the same file, in process.
row "JPEG decoding, in-process" "$(ours codec 'decode in6.jpg (ours)')" "stb_image" "$(ours codec 'decode in6.jpg')"
row "PNG decoding, in-process" "$(ours codec 'decode in.png (ours)')" "stb_image" "$(ours codec 'decode in.png')"

# Kernels on the decoded raster, in memory.
k=$(ours kernel "turn 90")
for p in "numpy copy" "OpenCV rotate" "Pillow transpose(ROTATE_90)" "numpy rot90 copy"; do
    row "turn 90 kernel, in memory" "$k" "$p" "${mem[$p]:-}"
done
k=$(ours kernel "angle 30 (per canvas pixel)")
for p in "OpenCV warpAffine (1 thread)" "Pillow rotate(30, expand)"; do
    row "angle 30 kernel, in memory" "$k" "$p" "${mem[$p]:-}"
done

# Whole calls, file to file.
q=$(timed "$quilm rotate 90 in.png o.png")
has_py PIL && row "turn 90, PNG to PNG" "$q" "Pillow" "$(timed "$py $peers file turn90 in.png p.png")"
has vips && row "turn 90, PNG to PNG" "$q" "vips rot" "$(timed "vips rot in.png v.png d90")"
q=$(timed "$quilm rotate 90 in.bmp o.bmp")
has_py PIL && row "turn 90, BMP to BMP" "$q" "Pillow" "$(timed "$py $peers file turn90 in.bmp p.bmp")"
q=$(timed "$quilm rotate 90 in.bmp o.jpg")
has_py PIL && row "turn 90, BMP to JPEG" "$q" "Pillow" "$(timed "$py $peers file turn90-jpeg in.bmp p.jpg")"
# Auto-orient: the tool's default turns the blocks in the DCT domain;
# --re-encode is the library's call, decoded and encoded as the peers do.
pillow=$(has_py PIL && timed "$py $peers file auto-orient in6.jpg p.jpg" || true)
vips=$(has vips && timed "vips autorot in6.jpg v.jpg[Q=92]" || true)
for how in "lossless DCT" "--re-encode"; do
    opt=; [ "$how" = --re-encode ] && opt=--re-encode
    q=$(timed "$quilm auto-orient $opt in6.jpg o.jpg")
    row "auto-orient 6, JPEG to JPEG ($how)" "$q" "Pillow exif_transpose" "$pillow"
    row "auto-orient 6, JPEG to JPEG ($how)" "$q" "vips autorot" "$vips"
done
# A JPEG without an Orientation tag turned in the DCT domain.
if has jpegtran; then
    jpegtran -copy none -outfile plain.jpg in1.jpg
    row "DCT turn 90, untagged JPEG" "$(timed "$quilm rotate 90 plain.jpg o.jpg")" \
        "jpegtran -rotate 270 -copy all" "$(timed "jpegtran -rotate 270 -copy all -outfile t.jpg plain.jpg")"
fi
q=$(timed "$quilm angle 30 in.bmp o.bmp")
has_py PIL && row "angle 30, BMP to BMP" "$q" "Pillow rotate(expand)" \
    "$(timed "$py $peers file angle30 in.bmp p.bmp")"
q=$(timed "$quilm angle 30 in1.jpg o.jpg")
has_py PIL && row "angle 30, JPEG to JPEG" "$q" "Pillow rotate(expand)" \
    "$(timed "$py $peers file angle30-jpeg in1.jpg p.jpg")"
has vips && row "angle 30, JPEG to JPEG" "$q" "vips rotate (1 thread)" \
    "$(VIPS_CONCURRENCY=1 timed "vips rotate in1.jpg v.jpg[Q=92] 30")"

echo "${mp} MP picture; $(nproc) cores: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)"
echo
echo "| job | quilm ms | peer | peer ms | quilm / peer |"
echo "|---|---:|---|---:|---:|"
printf '%s\n' "${rows[@]}"
