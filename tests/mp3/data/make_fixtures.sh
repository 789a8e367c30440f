#!/bin/sh
# Makes the Layer III fixtures of the decoder tests with ffmpeg (the source
# signals) and lame 3.100 (the encoder). Run from this folder.
#   music-like source: a chord, pink noise and sharp noise bursts every 150 ms
#   (the bursts make the encoder switch to short blocks)
set -e
src() {  # src RATE CHANNELS SECONDS OUT
  ffmpeg -hide_banner -loglevel error -f lavfi -i \
    "aevalsrc=0.25*sin(2*PI*440*t)+0.15*sin(2*PI*660*t+0.3)+0.1*sin(2*PI*1250*t)+0.5*random(0)*lt(mod(t\,0.15)\,0.012)*exp(-200*mod(t\,0.15)):s=$1:d=$3" \
    -f lavfi -i "anoisesrc=color=pink:sample_rate=$1:duration=$3:amplitude=0.08:seed=7" \
    -filter_complex "[0][1]amerge=inputs=2,pan=stereo|c0=c0+0.5*c1|c1=0.7*c0+c1" -ac "$2" -y "$4"
}
src 44100 2 1.5 /tmp/mp3fx_44k.wav
src 48000 2 0.6 /tmp/mp3fx_48k.wav
src 32000 1 2.0 /tmp/mp3fx_32k_mono.wav
src 22050 2 2.0 /tmp/mp3fx_22k.wav
src 24000 2 2.0 /tmp/mp3fx_24k.wav
src 16000 1 2.0 /tmp/mp3fx_16k_mono.wav
src 11025 2 2.0 /tmp/mp3fx_11k.wav
src 12000 1 2.0 /tmp/mp3fx_12k_mono.wav
src 8000 1 2.0 /tmp/mp3fx_8k_mono.wav
L="lame --quiet --noreplaygain"
$L -b 128 -m j /tmp/mp3fx_44k.wav cbr128_joint_44k.mp3
$L -b 320 -m s /tmp/mp3fx_48k.wav cbr320_stereo_48k.mp3
$L -b 32 -m m --resample 32 /tmp/mp3fx_32k_mono.wav cbr32_mono_32k.mp3
$L -V 2 -m j /tmp/mp3fx_44k.wav vbr_xing_44k.mp3
$L -b 64 -m j /tmp/mp3fx_22k.wav mpeg2_cbr64_joint_22k.mp3
$L -V 4 -m s /tmp/mp3fx_24k.wav mpeg2_vbr_stereo_24k.mp3
$L -b 32 -m m /tmp/mp3fx_16k_mono.wav mpeg2_cbr32_mono_16k.mp3
$L -b 32 -m j /tmp/mp3fx_11k.wav mpeg25_cbr32_joint_11k.mp3
$L -b 24 -m m /tmp/mp3fx_12k_mono.wav mpeg25_cbr24_mono_12k.mp3
$L -b 8 -m m /tmp/mp3fx_8k_mono.wav mpeg25_cbr8_mono_8k.mp3
$L -b 128 -m j -p /tmp/mp3fx_44k.wav crc_cbr128_joint_44k.mp3
rm -f /tmp/mp3fx_*.wav
