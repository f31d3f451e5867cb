// SPDX-License-Identifier: GPL-3.0-or-later
// The encode-only floor: PCM that is already decoded, encoded by LAME with the re-encoding's
// own settings and block sizes, and nothing else (no decoding, no tags, no events, no sync).
//
//   floor_encode PCM_FILE INPUT_RATE CHANNELS BITRATE OUT_FILE

#include <lame/lame.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[]) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: floor_encode PCM_FILE INPUT_RATE CHANNELS BITRATE OUT_FILE\n");
    return 2;
  }
  const int rate = std::atoi(argv[2]);
  const int channels = std::atoi(argv[3]);
  const int bitrate = std::atoi(argv[4]);
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[5], "wb");
  lame_global_flags* encoder = lame_init();
  if (!in || !out || !encoder || (channels != 1 && channels != 2)) {
    std::fprintf(stderr, "floor_encode: cannot start\n");
    return 1;
  }
  lame_set_in_samplerate(encoder, rate);
  lame_set_quality(encoder, 2);
  lame_set_mode(encoder, JOINT_STEREO);
  lame_set_num_channels(encoder, 2);
  lame_set_out_samplerate(encoder, 44100);
  lame_set_brate(encoder, bitrate);
  if (lame_init_params(encoder) < 0) return 1;

  static short pcm[2048];  // 4096 bytes a block, like the re-encoding
  static unsigned char mp3[13320];
  size_t n;
  while ((n = std::fread(pcm, 1, sizeof pcm, in)) > 0) {
    const int r = channels == 1
                      ? lame_encode_buffer(encoder, pcm, pcm, static_cast<int>(n / 2), mp3, sizeof mp3)
                      : lame_encode_buffer_interleaved(encoder, pcm, static_cast<int>(n / 4), mp3, sizeof mp3);
    if (r < 0 || std::fwrite(mp3, 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) return 1;
  }
  const int r = lame_encode_flush(encoder, mp3, sizeof mp3);
  if (r < 0 || std::fwrite(mp3, 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) return 1;
  lame_close(encoder);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}
