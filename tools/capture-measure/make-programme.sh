#!/bin/bash
# Run from a folder that gets the programme files: make-programme.sh 2|8|16 48000|96000 writes prog-CH-RATE.wav
# and ref-CH-RATE.txt (integrated and true peak by ffmpeg's ebur128 filter).
# The programme: 60 s of a 997 Hz sine whose level glides between -28 and -18 dBFS (period 3.9 s),
# on L, R, C and the four surrounds at fixed gains; LFE and the other channels silent. Its true
# peak is -18.00 dBTP by construction.
set -e
ch=$1; rate=$2
case $ch in
  2) pan="pan=stereo|c0=c0|c1=0.8*c0"; refpan="$pan";;
  8) pan="pan=8c|c0=c0|c1=0.8*c0|c2=0.7*c0|c4=0.6*c0|c5=0.5*c0|c6=0.9*c0|c7=0.4*c0"
     refpan="pan=7.1|FL=c0|FR=0.8*c0|FC=0.7*c0|BL=0.6*c0|BR=0.5*c0|SL=0.9*c0|SR=0.4*c0";;
  16) pan="pan=16c|c0=c0|c1=0.8*c0|c2=0.7*c0|c4=0.6*c0|c5=0.5*c0|c6=0.9*c0|c7=0.4*c0"
     refpan="pan=7.1|FL=c0|FR=0.8*c0|FC=0.7*c0|BL=0.6*c0|BR=0.5*c0|SL=0.9*c0|SR=0.4*c0";;
esac
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "aevalsrc=exprs=pow(10\\,(-23+5*sin(2*PI*t/3.9))/20)*sin(2*PI*997*t):s=$rate:d=60" -af "$pan" -c:a pcm_f32le prog-$ch-$rate.wav
ffmpeg -hide_banner -nostats -f lavfi -i "aevalsrc=exprs=pow(10\\,(-23+5*sin(2*PI*t/3.9))/20)*sin(2*PI*997*t):s=$rate:d=60" -af "$refpan,ebur128=peak=true:metadata=1,ametadata=print" -f null - > meta.txt 2>&1
grep "lavfi.r128.I=" meta.txt | tail -1 | sed 's/.*=/I /' > ref-$ch-$rate.txt
grep "lavfi.r128.true_peak=" meta.txt | tail -1 | sed 's/.*=//' | awk '{printf "TP %.3f (linear %s)\n", 20*log($1)/log(10), $1}' >> ref-$ch-$rate.txt
