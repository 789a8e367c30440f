#!/bin/sh
# Regenerates the AAC fixtures of the decoder tests with ffmpeg's own AAC
# encoder (PNS off unless the name says pns). Run from this folder.
#   sh make_fixtures.sh
set -e
tone() {  # channels -> an aevalsrc expression list: a tone per channel with bursts
  n=$1; e=""
  for c in $(seq 1 "$n"); do
    f=$((220 * c + 110))
    x="0.25*sin(2*PI*${f}*t)+0.15*sin(2*PI*$((f * 3 + 17))*t)*lt(mod(t+0.0${c}\\,0.25)\\,0.03)"
    e="${e:+$e|}$x"
  done
  echo "$e"
}
make() {  # name rate channels format [extra encoder options]
  name=$1; rate=$2; ch=$3; fmt=$4; shift 4
  ffmpeg -v error -y -f lavfi -i "aevalsrc=$(tone "$ch"):s=$rate:d=1" -c:a aac -aac_pns 0 "$@" -f "$fmt" "$name"
}
make s8k_mono.adts      8000 1 adts -b:a 24k
make s16k_stereo.adts  16000 2 adts -b:a 48k
make s22k_mono.adts    22050 1 adts -b:a 48k
make s32k_stereo.adts  32000 2 adts -b:a 64k
make s44k_stereo.adts  44100 2 adts -b:a 96k
make s48k_51.adts      48000 6 adts -b:a 192k
make s44k_51.adts      44100 6 adts -b:a 160k
make s8k_stereo.latm    8000 2 latm -b:a 24k
make s22k_stereo.latm  22050 2 latm -b:a 48k
make s32k_mono.latm    32000 1 latm -b:a 48k
make s48k_stereo.latm  48000 2 latm -b:a 96k
make s44k_51.latm      44100 6 latm -b:a 160k
# Noise substitution on, for the band-energy test.
ffmpeg -v error -y -f lavfi -i "anoisesrc=r=44100:a=0.3:d=1:c=pink" -ac 2 -c:a aac -aac_pns 1 -b:a 48k -f adts s44k_pns.adts
# 12 kHz (index 9), a short one for the parser's rate report.
ffmpeg -v error -y -f lavfi -i "sine=f=500:r=12000:d=0.3" -c:a aac -aac_pns 0 -b:a 24k -f adts s12k_mono.adts
# Loud 5.1 whose fold-down to stereo goes past full scale.
ffmpeg -v error -y -f lavfi -i "aevalsrc=0.7*sin(2*PI*300*t)|0.7*sin(2*PI*300*t)|0.7*sin(2*PI*300*t)|0.2*sin(2*PI*60*t)|0.7*sin(2*PI*300*t)|0.7*sin(2*PI*300*t):s=48000:d=0.3" -c:a aac -aac_pns 0 -b:a 192k -f adts s48k_51_loud.adts
