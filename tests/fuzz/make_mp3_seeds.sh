#!/bin/sh
# Writes the seed inputs of fuzz_mp3_dec (control byte, then the head of a
# Layer III fixture of tests/mp3/data). Run from this folder.
set -e
out=corpus/fuzz_mp3_dec
data=../mp3/data
mkdir -p $out
for f in cbr32_mono_32k mpeg25_cbr8_mono_8k mpeg2_cbr32_mono_16k; do
  (printf '\005'; head -c 3000 $data/$f.mp3) > $out/$f
done
(printf '\200'; head -c 4000 $data/cbr128_joint_44k.mp3) > $out/cbr128_joint
(printf '\100'; head -c 3000 $data/mpeg2_cbr64_joint_22k.mp3) > $out/mpeg2_joint
