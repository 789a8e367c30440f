#!/usr/bin/env bash
# Makes the audio fixtures of these tests with standard tools (sox, ffmpeg,
# lame, flac). Run it in this folder; the files are committed, so the tests
# never need the tools to make them (ffmpeg/ffprobe judge them at test time).
set -euo pipefail
q="-hide_banner -loglevel error -y"
# Sources (not committed).
sox -D -n -r 22050 -c 2 -b 16 /tmp/zel_src_stereo.wav synth 0.1 sine 440 sine 660 vol 0.8
sox -D -n -r 8000 -c 1 -b 16 /tmp/zel_src_mono.wav synth 0.25 sine 300-3000 vol 0.9
sox -D -n -r 44100 -c 2 -b 16 /tmp/zel_src_long.wav synth 0.5 sine 440 sine 1000 vol 0.7
sox -D -n -r 22050 -c 1 -b 16 /tmp/zel_src_22k.wav synth 1.2 sine 500 vol 0.7
# WAVE family.
cp /tmp/zel_src_stereo.wav pcm16_stereo.wav
sox /tmp/zel_src_mono.wav -b 8 -e unsigned-integer pcm8_mono.wav
sox -D -n -r 16000 -c 2 -b 24 pcm24_stereo.wav synth 0.05 sine 440 sine 880 vol 0.9
ffmpeg $q -i /tmp/zel_src_mono.wav -c:a pcm_alaw alaw_mono.wav
ffmpeg $q -i /tmp/zel_src_stereo.wav -c:a pcm_mulaw mulaw_stereo.wav
ffmpeg $q -i /tmp/zel_src_stereo.wav -c:a adpcm_ima_wav ima_stereo.wav
ffmpeg $q -i /tmp/zel_src_mono.wav -c:a adpcm_ima_wav ima_mono.wav
ffmpeg $q -i /tmp/zel_src_stereo.wav -c:a adpcm_ms ms_stereo.wav
ffmpeg $q -i /tmp/zel_src_mono.wav -c:a adpcm_ms ms_mono.wav
# MPEG audio.
lame --quiet -b 128 /tmp/zel_src_long.wav cbr128.mp3
lame --quiet -V 4 --vbr-new /tmp/zel_src_long.wav vbr_xing.mp3
lame --quiet -b 32 /tmp/zel_src_22k.wav mpeg2_22k.mp3
lame --quiet -b 64 --tt Title --ta Artist --id3v2-only --pad-id3v2-size 2000 /tmp/zel_src_long.wav id3.mp3
ffmpeg $q -i /tmp/zel_src_long.wav -c:a mp2 -b:a 128k layer2.mp2
# FLAC (short.flac keeps the 8 KB padding block flac writes by default).
flac --silent -f -8 --no-padding -o tone.flac /tmp/zel_src_22k.wav
flac --silent -f -8 -o short.flac /tmp/zel_src_mono.wav
# 8192-sample blocks: allowed above 48000 Hz only.
sox -D -n -r 8000 -c 1 -b 16 /tmp/zel_src_8k.wav synth 1.1 sine 500 vol 0.5
sox -D -n -r 96000 -c 1 -b 16 /tmp/zel_src_96k.wav synth 0.1 sine 500 vol 0.5
flac --silent -f --lax -b 8192 --no-padding -o blocks8192_8k.flac /tmp/zel_src_8k.wav
flac --silent -f -b 8192 --no-padding -o blocks8192_96k.flac /tmp/zel_src_96k.wav
rm -f /tmp/zel_src_8k.wav /tmp/zel_src_96k.wav
# AAC in ADTS.
ffmpeg $q -i /tmp/zel_src_long.wav -c:a aac -b:a 64k -f adts tone.aac
ffmpeg $q -i /tmp/zel_src_22k.wav -c:a aac -b:a 32k -f adts long22k.aac
rm -f /tmp/zel_src_stereo.wav /tmp/zel_src_mono.wav /tmp/zel_src_long.wav /tmp/zel_src_22k.wav
